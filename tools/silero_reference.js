// Computes Silero VAD v5's speech probabilities with ONNX Runtime, once, for the forward pass's
// test (tests/speech/data/silero-v5-reference.txt). Not run by the build or the tests.
//
//   KZ_WRITE_SPEECH_REFERENCE_INPUT=/tmp/clip.f32 build/tests/speech/kz_speech_tests --gtest_filter='SileroVad.*'
//   node tools/silero_reference.js ONNXRUNTIME_NODE_DIR third_party/silero-vad/silero_vad_v5.onnx /tmp/clip.f32 \
//       > tests/speech/data/silero-v5-reference.txt
//
// ONNXRUNTIME_NODE_DIR: the npm package onnxruntime-node unpacked by hand (npm pack, tar), with
// onnxruntime-common unpacked into its node_modules; never installed, as its install script
// downloads from elsewhere.
const fs = require('fs');
const ort = require(process.argv[2]);

(async () => {
    const session = await ort.InferenceSession.create(process.argv[3], { intraOpNumThreads: 1, interOpNumThreads: 1 });
    const bytes = fs.readFileSync(process.argv[4]);
    const clip = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
    let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
    const input = new Float32Array(64 + 512); // the last window's 64 samples, then 512 new ones
    const lines = [`# Silero VAD v5 (silero_vad_v5.onnx), ONNX Runtime ${require(process.argv[2] + '/package.json').version}: one probability per 512-sample window`];
    for (let at = 0; at + 512 <= clip.length; at += 512) {
        input.copyWithin(0, 512, 576);
        input.set(clip.subarray(at, at + 512), 64);
        const out = await session.run({ input: new ort.Tensor('float32', input.slice(), [1, 576]), state, sr });
        state = out.stateN;
        lines.push(out.output.data[0].toPrecision(8));
    }
    process.stdout.write(lines.join('\n') + '\n');
})();
