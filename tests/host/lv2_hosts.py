#!/usr/bin/env python3
"""The built LV2 bundle in the hosts a Linux user puts it in, each run faster than real time.

    lv2_hosts.py CASE --lv2-path DIR --scratch DIR [--data DIR] [--configs DIR]

Every case feeds 60 s of pink noise at -26 LUFS through the plug-in and measures the output's
last 20 s with ffmpeg's meters (ebur128 for the integrated loudness, astats for the sample peak):
-16 +-1 LUFS with the defaults, -23 +-1 LUFS with the target set through the host's controls, and
never a sample over the ceiling. A case whose host is not installed exits with 77 (skipped) and
says which package would bring it; the Makefile installs them all.

Cases: bundle, ffmpeg, lv2file, gstreamer, lv2apply, pipewire, jalv, ardour.
"""

import argparse
import array
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

SKIPPED = 77
URI = "https://kestrelzone.audio/plugins/kz-loudness"
MONO_URI = URI + "-mono"
RATE = 48000
SECONDS = 60.0
MEASURED_SECONDS = 20.0


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def need(program, package):
    if shutil.which(program) is None:
        raise Skip(f"{program} is not installed (Debian package {package}): skipped")


def run(command, env=None, timeout=120, cwd=None):
    try:
        done = subprocess.run(command, env=env, cwd=cwd, timeout=timeout, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    except subprocess.TimeoutExpired:
        raise Failure(f"{command[0]} did not finish within {timeout} s: {' '.join(command)}")
    if done.returncode != 0:
        raise Failure(f"{' '.join(command)} exited with {done.returncode}:\n{done.stdout[-3000:]}")
    return done.stdout


# ---------------------------------------------------------------------------------------------
# Signals and the independent meter (ffmpeg)

def ffmpeg(*arguments, timeout=120):
    return run(["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-y", *arguments], timeout=timeout)


def measure(path, start=0.0, end=None):
    """Integrated loudness (LUFS) and sample peak (dBFS) of path from start to end seconds."""
    trim = f"atrim=start={start}" + (f":end={end}" if end is not None else "")
    log = ffmpeg("-i", path, "-af", f"{trim},ebur128=framelog=verbose,astats=measure_perchannel=none", "-f", "null", "-")
    loudness = re.findall(r"I:\s+(-?[\d.]+|-inf) LUFS", log)
    peak = re.findall(r"Peak level dB:\s+(-?[\d.]+|-inf)", log)
    if not loudness or not peak:
        raise Failure(f"ffmpeg's meters read nothing in {path}:\n{log[-2000:]}")
    return float(loudness[-1]), float(peak[-1])


def duration_of(path):
    out = run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path])
    return float(out.strip())


def make_pink_noise(path, channels=2, lufs=-26.0, seconds=SECONDS):
    """Pink noise (ffmpeg's anoisesrc, a different seed on each channel) at lufs, with a click of
    0.9 (-0.9 dBFS) every 4 s: too short and rare to move the loudness, but once the plug-in has
    raised the noise to its target the clicks would cross any ceiling, so the limiter must hold
    them."""
    raw = path + ".unscaled.wav"
    sources = ";".join(f"anoisesrc=color=pink:sample_rate={RATE}:amplitude=0.25:seed={7 + c}:duration={seconds}[n{c}]"
                       for c in range(channels))
    merge = "".join(f"[n{c}]" for c in range(channels)) + (f"amerge=inputs={channels}" if channels > 1 else "anull")
    ffmpeg("-filter_complex", f"{sources};{merge}", "-c:a", "pcm_f32le", raw)
    clicks = "|".join(f"val({c})+0.9*eq(mod(n\\,{4 * RATE})\\,{c})" for c in range(channels))
    gain = 0.0
    for _ in range(3):
        ffmpeg("-i", raw, "-af", f"volume={gain:.4f}dB,aeval=exprs={clicks}", "-c:a", "pcm_f32le", path)
        measured, _ = measure(path)
        gain += lufs - measured
    os.remove(raw)
    if abs(measured - lufs) > 0.1: # ffmpeg shows tenths
        raise Failure(f"the test signal reads {measured} LUFS, not {lufs}")
    return path


def check_output(host, path, target, ceiling, reach=True, shortest=SECONDS - 0.5):
    """The output's last 20 s at target +-1 LUFS; no sample over the ceiling, and the clicks held
    at it (within 1 dB: the limiter, not the input, set the peak)."""
    length = duration_of(path)
    if length < shortest:
        raise Failure(f"{host}: the output lasts {length:.2f} s of the {SECONDS:.0f} s played")
    loudness, peak = measure(path, start=length - MEASURED_SECONDS)
    print(f"{host}: last {MEASURED_SECONDS:.0f} s at {loudness:.1f} LUFS, sample peak {peak:.2f} dBFS "
          f"(target {target:.1f} LUFS, ceiling {ceiling:.1f} dBFS)")
    if not abs(loudness - target) <= 1.0:
        raise Failure(f"{host}: {loudness} LUFS instead of {target} +-1")
    if not peak <= ceiling + 0.001:
        raise Failure(f"{host}: a sample at {peak} dBFS, over the {ceiling} dBFS ceiling")
    if reach and not peak >= ceiling - 1.0:
        raise Failure(f"{host}: the peak of {peak} dBFS never reached the {ceiling} dBFS ceiling: were the clicks lost?")


# ---------------------------------------------------------------------------------------------
# The bundle as lilv reads it

# What a host must find: each port's symbol and, for the inputs, range and default.
EXPECTED_CONTROLS = [
    ("target", -30.0, -8.0, -16.0), ("speed", 1.0, 60.0, 10.0), ("range", 0.0, 24.0, 12.0),
    ("ceil", -9.0, 0.0, -1.0), ("lim", 0.0, 1.0, 0.0), ("enabled", 0.0, 1.0, 1.0),
]
EXPECTED_REPORTS = ["latency", "gain", "loudness"]


def case_bundle(args):
    need("lv2info", "lilv-utils")
    need("lv2_validate", "lv2-dev")
    need("sord_validate", "sordi")
    bundle = os.path.join(args.lv2_path, "KZLoudness.lv2")
    log = run(["lv2_validate", os.path.join(bundle, "manifest.ttl"), os.path.join(bundle, "KZLoudness.ttl")])
    if "Found 0 errors" not in log:
        raise Failure(f"lv2_validate finds errors:\n{log[-3000:]}")
    print("lv2_validate: " + log.strip().splitlines()[-1])

    env = dict(os.environ, LV2_PATH=args.lv2_path)
    for uri, channels in ((URI, 2), (MONO_URI, 1)):
        info = run(["lv2info", uri], env=env)
        if "Required Features" in info:
            raise Failure(f"{uri} requires features:\n{info}")
        ports = re.split(r"\n\tPort \d+:\n", info)[1:]
        symbols = [re.search(r"Symbol:\s+(\S+)", p).group(1) for p in ports]
        audio = [f"audio_in_{c + 1}" for c in range(channels)] + [f"audio_out_{c + 1}" for c in range(channels)]
        wanted = audio + [c[0] for c in EXPECTED_CONTROLS] + EXPECTED_REPORTS
        if symbols != wanted:
            raise Failure(f"{uri}: ports {symbols}, not {wanted}")
        for port, (symbol, lowest, highest, default) in zip(ports[len(audio):], EXPECTED_CONTROLS):
            found = [float(re.search(rf"{k}:\s+(\S+)", port).group(1)) for k in ("Minimum", "Maximum", "Default")]
            if found != [lowest, highest, default]:
                raise Failure(f"{uri}: {symbol} has minimum, maximum, default {found}")
        latency = re.search(r"Has latency:\s+yes, reported by port (\d+)", info)
        if latency is None or symbols[int(latency.group(1))] != "latency":
            raise Failure(f"{uri}: no latency port")
        print(f"lv2info {uri}: ports {', '.join(symbols)}; no required feature; latency on port {latency.group(1)}")


# ---------------------------------------------------------------------------------------------
# Hosts that render files

def case_ffmpeg(args):
    need("ffmpeg", "ffmpeg")
    os.environ["LV2_PATH"] = args.lv2_path
    stereo = make_pink_noise(os.path.join(args.scratch, "pink.wav"))
    mono = make_pink_noise(os.path.join(args.scratch, "pink-mono.wav"), channels=1)
    escaped = URI.replace(":", "\\\\:")
    for name, source, plugin, controls, target in (
            ("ffmpeg -af lv2", stereo, escaped, "", -16.0),
            ("ffmpeg -af lv2 c=target=-23", stereo, escaped, ":c=target=-23", -23.0),
            ("ffmpeg -af lv2, the mono plug-in", mono, MONO_URI.replace(":", "\\\\:"), "", -16.0)):
        out = os.path.join(args.scratch, "out.wav")
        ffmpeg("-i", source, "-af", f"lv2=p={plugin}{controls}", "-c:a", "pcm_f32le", out)
        check_output(name, out, target, -1.0)


def render_each(args, env, cases, command):
    """The test signal through a host once a case (name, the host's extra arguments, the target),
    command(input, output, extra) giving the host's command line; each output checked."""
    pink = make_pink_noise(os.path.join(args.scratch, "pink.wav"))
    for name, extra, target in cases:
        out = os.path.join(args.scratch, "out.wav")
        if os.path.exists(out):
            os.remove(out)
        run(command(pink, out, extra), env=env)
        check_output(name, out, target, -1.0)


def case_lv2file(args):
    need("lv2file", "lv2file")
    need("ffmpeg", "ffmpeg")
    render_each(args, dict(os.environ, LV2_PATH=args.lv2_path),
                (("lv2file", [], -16.0), ("lv2file -p target:-23", ["-p", "target:-23"], -23.0),
                 ("lv2file -b 16384", ["-b", "16384"], -16.0)),
                lambda pink, out, extra: ["lv2file", "-i", pink, "-o", out, *extra, URI])


def case_gstreamer(args):
    need("gst-launch-1.0", "gstreamer1.0-tools")
    need("gst-inspect-1.0", "gstreamer1.0-tools")
    need("ffmpeg", "ffmpeg")
    # A registry of the test's own, so the plug-in is scanned afresh from the build.
    env = dict(os.environ, LV2_PATH=args.lv2_path, GST_REGISTRY=os.path.join(args.scratch, "registry.bin"))
    element = "kestrelzone-audio-plugins-kz-loudness"
    if subprocess.run(["gst-inspect-1.0", "lv2"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        raise Skip("GStreamer's lv2 plug-in is not installed (Debian package gstreamer1.0-plugins-bad): skipped")
    inspected = run(["gst-inspect-1.0", element], env=env) # fails when GStreamer refused the plug-in
    for prop in ("target", "speed", "range", "ceil", "lim", "enabled"):
        if not re.search(rf"^\s+{prop}\s+:", inspected, re.M):
            raise Failure(f"GStreamer shows no property {prop}:\n{inspected}")
    if not re.search(r"enabled\s+:.*\n.*\n\s+Integer\. Range: 0 - 1 Default: 1", inspected):
        raise Failure(f"the enabled property does not default to 1:\n{inspected}")

    render_each(args, env, (("gst-launch-1.0 " + element, [], -16.0),
                            ("gst-launch-1.0 " + element + " target=-23", ["target=-23"], -23.0)),
                lambda pink, out, extra: ["gst-launch-1.0", "-q", "filesrc", f"location={pink}", "!", "wavparse", "!",
                                          "audioconvert", "!", element, *extra, "!", "audioconvert", "!",
                                          "audio/x-raw,format=F32LE", "!", "wavenc", "!", "filesink", f"location={out}"])


def case_lv2apply(args):
    need("lv2apply", "lilv-utils")
    need("ffmpeg", "ffmpeg")
    # lv2apply runs one frame at a time, so one render is enough.
    render_each(args, dict(os.environ, LV2_PATH=args.lv2_path), (("lv2apply -c target -23", ["-c", "target", "-23"], -23.0),),
                lambda pink, out, extra: ["lv2apply", "-i", pink, "-o", out, *extra, URI])


# ---------------------------------------------------------------------------------------------
# A PipeWire daemon of the test's own

# The rig around the configuration under test: no session manager and no sound card, a null sink
# to play into, and the freewheel driver, which runs the graph as fast as it can.
RIG = """
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    support.dbus = false
    default.clock.rate = 48000
    default.clock.quantum = 1024
    default.clock.min-quantum = 1024
    default.clock.max-quantum = 1024
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Freewheel-Driver
            priority.driver = 19000
            node.group      = pipewire.freewheel
            node.freewheel  = true
        }
    }
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "kz-test-sink"
            media.class      = "Audio/Sink"
            audio.position   = "FL,FR"
            monitor.channel-volumes = false
            node.group       = pipewire.freewheel
            adapter.auto-port-config = { mode = dsp monitor = true position = preserve }
        }
    }
]
"""

PORT_CONFIG = ('{{ "direction": "{direction}", "mode": "dsp", "format": {{ "mediaType": "audio", '
               '"mediaSubtype": "raw", "format": "F32P", "rate": 48000, "channels": 2, "position": [ "FL", "FR" ] }} }}')


class PipeWire:
    """pipewire -c kz-test.conf in a private runtime folder, with the configuration under test as a
    drop-in (kz-test.conf.d/), as a user's ~/.config/pipewire/pipewire.conf.d/ holds it."""

    def __init__(self, scratch, lv2_path, drop_in):
        for program, package in (("pipewire", "pipewire-bin"), ("pw-play", "pipewire-bin"),
                                 ("pw-record", "pipewire-bin"), ("pw-link", "pipewire-bin"),
                                 ("pw-cli", "pipewire-bin")):
            need(program, package)
        self.scratch = scratch
        runtime = os.path.join(scratch, "run")
        config = os.path.join(scratch, "config", "pipewire")
        shutil.rmtree(os.path.join(scratch, "config"), ignore_errors=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.makedirs(os.path.join(config, "kz-test.conf.d"))
        with open(os.path.join(config, "kz-test.conf"), "w") as f:
            f.write(RIG)
        if drop_in:
            shutil.copy(drop_in, os.path.join(config, "kz-test.conf.d"))
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.dirname(config),
                        LV2_PATH=lv2_path, PIPEWIRE_REMOTE="pipewire-0")
        self.env.pop("PIPEWIRE_RUNTIME_DIR", None)
        self.log_path = os.path.join(scratch, "pipewire.log")
        self.log = open(self.log_path, "w")
        self.daemon = subprocess.Popen(["pipewire", "-c", "kz-test.conf"], env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.children = []
        self.wait_for(lambda: self.answers(), "the daemon to answer")

    def command(self, *arguments, timeout=10):
        return subprocess.run(arguments, env=self.env, timeout=timeout, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")

    def answers(self):
        return self.daemon.poll() is None and self.command("pw-cli", "info", "0").returncode == 0

    def wait_for(self, condition, what, seconds=15.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return
            if self.daemon.poll() is not None:
                raise Failure(f"the PipeWire daemon died (exit {self.daemon.returncode}) waiting for {what}:\n"
                              + self.log_tail())
            time.sleep(0.05)
        raise Failure(f"no {what} after {seconds} s:\n" + self.log_tail())

    def log_tail(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()[-3000:]

    def ports(self):
        return self.command("pw-link", "-io").stdout.split()

    def has_node(self, name):
        return f'node.name = "{name}"' in self.command("pw-cli", "ls", "Node").stdout

    # Without a session manager, someone must give a stream its ports and link it.
    def expose(self, node, direction, ports):
        self.wait_for(lambda: self.has_node(node), f"node {node}")
        out = self.command("pw-cli", "set-param", node, "PortConfig", PORT_CONFIG.format(direction=direction))
        if out.returncode != 0:
            raise Failure(f"pw-cli set-param {node} failed:\n{out.stdout}")
        self.wait_for(lambda: all(f"{node}:{p}" in self.ports() for p in ports), f"the ports of {node}")

    def link(self, output, input_):
        out = self.command("pw-link", output, input_)
        if out.returncode != 0:
            raise Failure(f"pw-link {output} {input_} failed:\n{out.stdout}")

    def start(self, command):
        child = subprocess.Popen(command, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        self.children.append(child)
        return child

    def stop(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
        alive = self.answers()
        if self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.log.close()
        return alive


class Recorder:
    """pw-record into a pipe, keeping what comes from the first sound on: the null sink plays
    silence at the freewheel driver's speed until the player is linked."""

    def __init__(self, pipewire, name, channels=2):
        self.process = pipewire.start(["pw-record", "--target", "0", "-P", f"{{ node.name = {name} }}", "--format", "f32",
                                       "--rate", str(RATE), "--channels", str(channels), "-"])
        self.channels = channels
        self.data = bytearray()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        # pw-record writes raw samples to a pipe (a WAV header, should a version write one, is skipped).
        stream = self.process.stdout
        rest = stream.read(4)
        if rest == b"RIFF":
            header = rest
            while b"data" not in header[12:]:
                chunk = stream.read(64)
                if not chunk:
                    return
                header += chunk
            rest = header[header.index(b"data", 12) + 8:]
        frame = 4 * self.channels
        sounding = False
        pending = bytearray(rest)
        while True:
            chunk = stream.read1(1 << 16)
            if not chunk:
                break
            pending += chunk
            whole = len(pending) - len(pending) % frame
            block, pending = pending[:whole], pending[whole:]
            if not sounding:
                samples = array.array("f", bytes(block))
                first = next((i for i, x in enumerate(samples) if x != 0.0), None)
                if first is None:
                    continue
                block = block[(first - first % self.channels) * 4:]
                sounding = True
            self.data += block

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.thread.join(timeout=10)

    def frames(self):
        """The recording, trailing silence dropped, as interleaved floats."""
        samples = array.array("f", bytes(self.data))
        end = len(samples)
        while end > 0 and samples[end - 1] == 0.0:
            end -= 1
        end -= end % self.channels
        return samples[:end]


def write_wav(path, samples, channels):
    data = samples.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, RATE, RATE * 4 * channels, 4 * channels, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def config_node_names(path):
    """The sink's and the output stream's node names in a filter-chain configuration."""
    text = open(path).read()
    names = re.findall(r'node\.name\s*=\s*"([^"]+)"', text)
    if len(names) != 2:
        raise Failure(f"{path}: expected the capture and the playback node names, found {names}")
    return names


def play_and_record(args, pipewire, inputs, outputs, name):
    """Plays the test signal into the ports inputs, records what the ports outputs send to the
    null sink, and returns the recording's path and how long playing took.

    The recording need not hold all 60 s: the player runs from the moment its first port is
    linked, and the freewheel driver, which runs the graph as fast as it can, passes over a client
    for a cycle now and then on a busy machine (whole quanta of silence in the recording). The
    loudness meter's gate leaves such silence out; the checks ask for 30 s."""
    pink = os.path.join(args.scratch, "pink.wav")
    if not os.path.exists(pink):
        make_pink_noise(pink)
    for port, ch in zip(outputs, ("FL", "FR")):
        pipewire.link(port, f"kz-test-sink:playback_{ch}")

    recorder = Recorder(pipewire, "kz-test-recorder")
    pipewire.expose("kz-test-recorder", "Input", ["input_FL", "input_FR"])
    for ch in ("FL", "FR"):
        pipewire.link(f"kz-test-sink:monitor_{ch}", f"kz-test-recorder:input_{ch}")

    started = time.monotonic()
    player = pipewire.start(["pw-play", "--target", "0", "-P", "{ node.name = kz-test-player }", pink])
    pipewire.expose("kz-test-player", "Output", ["output_FL", "output_FR"])
    for ch, port in zip(("FL", "FR"), inputs):
        pipewire.link(f"kz-test-player:output_{ch}", port)
    try:
        player.wait(timeout=30)  # the 60 s take about a second at freewheel speed
    except subprocess.TimeoutExpired:
        raise Failure("pw-play did not finish")
    took = time.monotonic() - started
    recorder.stop()
    if player.returncode != 0:
        raise Failure(f"pw-play exited with {player.returncode}: {player.stdout.read().decode(errors='replace')}")

    recording = os.path.join(args.scratch, f"{name}.wav")
    write_wav(recording, recorder.frames(), 2)
    return recording, took


def survived(pipewire):
    if not pipewire.stop():
        raise Failure("the PipeWire daemon did not survive:\n" + pipewire.log_tail())
    print("PipeWire: the daemon still answers after the run")


def run_filter_chain(args, config, target, ceiling, name):
    sink, output = config_node_names(config)
    host = f"PipeWire filter-chain ({os.path.basename(config)})"
    pipewire = PipeWire(os.path.join(args.scratch, name), args.lv2_path, config)
    try:
        pipewire.expose(sink, "Input", ["playback_FL", "playback_FR"])
        pipewire.expose(output, "Output", ["output_FL", "output_FR"])
        recording, took = play_and_record(args, pipewire, [f"{sink}:playback_FL", f"{sink}:playback_FR"],
                                          [f"{output}:output_FL", f"{output}:output_FR"], name)
        print(f"{host}: {SECONDS:.0f} s played in {took:.1f} s")
        check_output(host, recording, target, ceiling, shortest=MEASURED_SECONDS + 10.0)
    finally:
        survived(pipewire)


def filter_chain_delay(args, config, name):
    """The delay, in frames, that the filter-chain adds: clicks played through it on the left and
    straight into the null sink on the right, then compared in the recording."""
    clicks = os.path.join(args.scratch, "clicks.wav")
    if not os.path.exists(clicks):
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc=exprs=0.5*eq(mod(n\\,{RATE})\\,{RATE // 2})|0.5*eq(mod(n\\,{RATE})\\,{RATE // 2})"
               f":s={RATE}:d=20", "-c:a", "pcm_f32le", clicks)
    sink, output = config_node_names(config)
    pipewire = PipeWire(os.path.join(args.scratch, name), args.lv2_path, config)
    try:
        pipewire.expose(sink, "Input", ["playback_FL", "playback_FR"])
        pipewire.expose(output, "Output", ["output_FL", "output_FR"])
        pipewire.link(f"{output}:output_FL", "kz-test-sink:playback_FL")
        recorder = Recorder(pipewire, "kz-test-recorder")
        pipewire.expose("kz-test-recorder", "Input", ["input_FL", "input_FR"])
        for ch in ("FL", "FR"):
            pipewire.link(f"kz-test-sink:monitor_{ch}", f"kz-test-recorder:input_{ch}")
        player = pipewire.start(["pw-play", "--target", "0", "-P", "{ node.name = kz-test-player }", clicks])
        pipewire.expose("kz-test-player", "Output", ["output_FL", "output_FR"])
        pipewire.link("kz-test-player:output_FL", f"{sink}:playback_FL")
        pipewire.link("kz-test-player:output_FR", "kz-test-sink:playback_FR")
        try:
            player.wait(timeout=20)  # 20 s of clicks take well under a second at freewheel speed
        except subprocess.TimeoutExpired:
            raise Failure("pw-play did not finish the clicks")
        recorder.stop()
    finally:
        survived(pipewire)
    samples = recorder.frames()
    left = [i // 2 for i in range(0, len(samples), 2) if abs(samples[i]) > 0.1]
    right = [i // 2 for i in range(1, len(samples), 2) if abs(samples[i]) > 0.1]
    # Each click that came through both ways, against its twin: the nearest on the other side.
    # The delay is the one most clicks show: on a busy machine the freewheel driver may pass over
    # one of the two paths for a cycle, which moves the clicks after it by a quantum.
    delays = [l - min(right, key=lambda r: abs(l - r)) for l in left] if right else []
    delay = max(set(delays), key=delays.count) if delays else None
    if len(left) < 5 or delays.count(delay) * 2 <= len(left):
        raise Failure(f"{name}: clicks at {left[:6]} through the filter and {right[:6]} around it")
    return delay


def on_a_busy_machine(attempt, *arguments):
    """Runs a PipeWire attempt up to three times: under load the freewheel driver can pass over a
    client for so many cycles that the recording is too short, or the clicks too few, to judge.
    A daemon that died is never tried again."""
    for tries in range(1, 4):
        try:
            return attempt(*arguments)
        except Failure as failure:
            if "did not survive" in str(failure) or tries == 3:
                raise
            print(f"attempt {tries} failed, trying again: {failure}")


def case_pipewire(args):
    need("ffmpeg", "ffmpeg")
    default = os.path.join(args.configs, "kz-loudness.conf")
    on_a_busy_machine(run_filter_chain, args, default, -16.0, -1.0, "default")
    on_a_busy_machine(run_filter_chain, args, os.path.join(args.configs, "kz-loudness-ebu-r128.conf"), -23.0, -2.0, "ebu-r128")

    # The delay a user gets from the filter: the plug-in's latency, and nothing more.
    zero_latency = os.path.join(args.scratch, "kz-loudness-zero-latency.conf")
    with open(default) as f, open(zero_latency, "w") as out:
        out.write(f.read().replace('"lim"    = 0', '"lim"    = 1'))
    for config, mode, expected in ((default, "Clean", 240), (zero_latency, "Zero Latency", 0)):
        delay = on_a_busy_machine(filter_chain_delay, args, config, "delay-" + str(expected))
        print(f"PipeWire filter-chain, \"{mode}\": the sink's output is {delay} frames ({delay / RATE * 1000:.1f} ms) later "
              "than the same sound played around it")
        if delay != expected:
            raise Failure(f"the filter-chain delays by {delay} frames in \"{mode}\", not {expected}")


def write_jalv_state(folder, state_string):
    """A state folder as jalv -l reads it, holding a state of KZ Loudness 1.0."""
    os.makedirs(folder)
    with open(os.path.join(folder, "manifest.ttl"), "w") as f:
        f.write(f"""@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .

<state.ttl> a pset:Preset ; lv2:appliesTo <{URI}> ; rdfs:seeAlso <state.ttl> .
""")
    with open(os.path.join(folder, "state.ttl"), "w") as f:
        f.write(f"""@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .
@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .

<> a pset:Preset ;
    lv2:appliesTo <{URI}> ;
    lv2:port [ lv2:symbol "enabled" ; pset:value 1.0 ] ;
    state:state [ <{URI}:StateString> "{state_string}" ] .
""")


def case_jalv(args):
    """jalv, a JACK host, on PipeWire's JACK (pw-jack) in the test's daemon: a target set by a
    control, and a state saved by KZ Loudness 1.0 (Target -23, Ceiling -2, "Zero Latency")."""
    need("jalv", "jalv")
    need("pw-jack", "pipewire-jack")
    need("ffmpeg", "ffmpeg")
    with open(os.path.join(args.data, "kz-loudness-1.0-state.ttl")) as f:
        old = re.search(r'StateString> "([^"]+)"', f.read()).group(1)
    state = os.path.join(args.scratch, "state-1.0")
    write_jalv_state(state, old)

    for name, options, target, ceiling in (("jalv -c target=-23", ["-c", "target=-23", URI], -23.0, -1.0),
                                           ("jalv -l (a state of 1.0)", ["-l", state], -23.0, -2.0)):
        on_a_busy_machine(run_jalv, args, name, options, target, ceiling)


def run_jalv(args, name, options, target, ceiling):
    pipewire = PipeWire(os.path.join(args.scratch, "daemon-" + str(len(options))), args.lv2_path, None)
    try:
        jalv = pipewire.start(["pw-jack", "jalv", "-n", "kz-jalv", *options])
        pipewire.wait_for(lambda: all(f"kz-jalv:audio_{p}" in pipewire.ports()
                                      for p in ("in_1", "in_2", "out_1", "out_2")), "jalv's ports")
        recording, took = play_and_record(args, pipewire, ["kz-jalv:audio_in_1", "kz-jalv:audio_in_2"],
                                          ["kz-jalv:audio_out_1", "kz-jalv:audio_out_2"], "jalv")
        print(f"{name}: {SECONDS:.0f} s played in {took:.1f} s")
        check_output(name, recording, target, ceiling, shortest=MEASURED_SECONDS + 10.0)
        # jalv's console prints the output ports' values on "monitors".
        jalv.stdin.write(b"monitors\n")
        jalv.stdin.flush()
        time.sleep(0.5)
        jalv.stdin.close()
        jalv.send_signal(signal.SIGINT)
        try:
            jalv.wait(timeout=10)
        except subprocess.TimeoutExpired:
            jalv.kill()
        printed = jalv.stdout.read().decode(errors="replace")
        gain = re.findall(r"gain = (-?[\d.]+)", printed)
        shown = re.findall(r"(target|ceil|lim) = (-?[\d.]+)", printed)
        print(f"{name}: jalv shows {', '.join(f'{k} {float(v):g}' for k, v in shown[-3:])}; "
              f"the gain port reads {float(gain[-1]) if gain else 'nothing'} dB")
        if not gain:
            raise Failure(f"{name}: jalv shows no gain port:\n{printed[-1500:]}")
    finally:
        survived(pipewire)


# ---------------------------------------------------------------------------------------------
# Ardour, headless: sessions made with its Lua interpreter, rendered with ardour7-export

ARDOUR_MAKE = """
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:set_sample_rate (48000)
AudioEngine:start (false)
local s = create_session ("{folder}", "kz", 48000)
assert (s, "Ardour made no session")
local track = s:new_audio_track (2, 2, nil, 1, "noise", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
local noise = ARDOUR.LuaAPI.new_luaproc (s, "ACE Noise")
assert (not noise:isnil (), "no ACE Noise")
track:add_processor_by_index (noise, 0, nil, true)
ARDOUR.LuaAPI.set_processor_param (noise, 0, {noise_db})  -- level, dBFS
ARDOUR.LuaAPI.set_processor_param (noise, 1, 2)           -- pink
local kz = ARDOUR.LuaAPI.new_plugin (s, "{uri}", ARDOUR.PluginType.LV2, "")
assert (not kz:isnil (), "Ardour cannot load KZ Loudness")
s:master_out ():add_processor_by_index (kz, 0, nil, true)
if not {active} then kz:deactivate () end
s:save_state ("", false, false, false, false, false)
close_session ()
"""

ARDOUR_INSPECT = """
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:set_sample_rate (48000)
AudioEngine:start (false)
local s = load_session ("{folder}", "kz")
assert (s, "Ardour cannot open the session")
local kz = s:master_out ():nth_plugin (0)
assert (not kz:isnil (), "the session has no KZ Loudness")
print ("KZ latency " .. kz:signal_latency ())
for i = 0, 4 do print ("KZ parameter " .. i .. " " .. ARDOUR.LuaAPI.get_processor_param (kz, i)) end
if {save} then s:save_state ("", false, false, false, false, false) end
close_session ()
"""


class Ardour:
    def __init__(self, args):
        need("ardour7-lua", "ardour")
        need("ardour7-export", "ardour")
        need("ffmpeg", "ffmpeg")
        self.args = args
        # Ardour writes its configuration into HOME.
        self.env = dict(os.environ, LV2_PATH=args.lv2_path, HOME=os.path.join(args.scratch, "home"))
        os.makedirs(self.env["HOME"], exist_ok=True)

    def lua(self, script):
        path = os.path.join(self.args.scratch, "script.lua")
        with open(path, "w") as f:
            f.write(script)
        out = run(["ardour7-lua", path], env=self.env, timeout=120)
        if "Error" in out:
            raise Failure(f"ardour7-lua:\n{out[-3000:]}")
        return out

    def make(self, name, noise_db, active=True):
        folder = os.path.join(self.args.scratch, name)
        self.lua(ARDOUR_MAKE.format(folder=folder, noise_db=noise_db, uri=URI, active="true" if active else "false"))
        # The Lua interface sets no session range, which is what ardour7-export renders: 60 s,
        # in Ardour's superclock (282240000 per second).
        self.edit(folder, lambda xml: xml.replace(
            "<Locations/>", '<Locations><Location id="900001" name="session" start="a0" '
            f'end="a{int(SECONDS * 282240000)}" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/></Locations>'))
        return folder

    @staticmethod
    def edit(folder, change):
        path = os.path.join(folder, "kz.ardour")
        with open(path) as f:
            xml = f.read()
        changed = change(xml)
        if changed == xml:
            raise Failure(f"the session {path} did not change as the test meant")
        with open(path, "w") as f:
            f.write(changed)

    @staticmethod
    def set_port(folder, symbol, value):
        Ardour.edit(folder, lambda xml: re.sub(
            rf'(<Controllable [^>]*value=")[^"]*("[^>]*symbol="{symbol}")', rf"\g<1>{value}\2",
            re.sub(rf'(<Port symbol="{symbol}" value=")[^"]*"', rf'\g<1>{value}"', xml)))

    def export(self, folder, name):
        # Ardour 7.3's exporter aborts now and then as it tears the export down, after writing the
        # file (glibc's "free(): invalid size" or "corrupted size vs. prev_size" in
        # ExportFormatBase's destructor, under ExportHandler::finish_timespan); it does so with
        # Ardour's own a-comp on the master bus too (2 runs in 10), and valgrind finds no error
        # with KZ Loudness. Such a run is repeated.
        out = os.path.join(self.args.scratch, name + ".wav")
        for attempt in range(6):
            try:
                run(["ardour7-export", "-b", "float", "-o", out, folder, "kz"], env=self.env, timeout=300)
                return out
            except Failure as failure:
                if "exited with -6" not in str(failure) or attempt == 5:
                    raise
                print(f"Ardour: ardour7-export aborted ({str(failure).splitlines()[-1]}); once more")
        return out

    def inspect(self, folder, save=False):
        """The plug-in's latency and parameters as Ardour shows them, the session saved again if asked."""
        out = self.lua(ARDOUR_INSPECT.format(folder=folder, save="true" if save else "false"))
        latency = re.search(r"KZ latency (\d+)", out)
        values = [float(v) for v in re.findall(r"KZ parameter \d+ (-?[\d.]+)", out)]
        if latency is None or len(values) != 5:
            raise Failure(f"Ardour shows no latency or parameters:\n{out[-2000:]}")
        return int(latency.group(1)), values


def case_ardour(args):
    """Ardour 7 on its dummy backend: ACE Noise (pink) on a track, KZ Loudness on the master bus,
    the session rendered by ardour7-export; then the session as KZ Loudness 1.0 left it."""
    ardour = Ardour(args)

    # The noise level that gives -26 LUFS at the master, measured with KZ Loudness off.
    calibration = ardour.export(ardour.make("calibration", -20.0, active=False), "calibration")
    loudness, _ = measure(calibration)
    noise_db = -20.0 + (-26.0 - loudness)
    print(f"Ardour: ACE Noise at -20 dBFS reads {loudness:.1f} LUFS at the master; {noise_db:.1f} dBFS gives -26")

    session = ardour.make("session", noise_db)
    latency, values = ardour.inspect(session)
    print(f"Ardour: KZ Loudness reports latency {latency}; parameters {values}")
    if latency != 240 or values != [-16.0, 10.0, 12.0, -1.0, 0.0]:
        raise Failure("Ardour sees the wrong latency or defaults")
    check_output("Ardour (ardour7-export)", ardour.export(session, "default"), -16.0, -1.0, reach=False)

    ardour.set_port(session, "target", -23)
    check_output("Ardour, target -23", ardour.export(session, "target"), -23.0, -1.0, reach=False)

    # Noise to -8 LUFS with a range of 24 dB: its peaks must be held at the ceiling.
    ardour.set_port(session, "target", -8)
    ardour.set_port(session, "range", 24)
    loud = ardour.export(session, "ceiling")
    _, peak = measure(loud)
    print(f"Ardour, target -8 and range 24: sample peak {peak:.2f} dBFS")
    if not -2.0 <= peak <= -1.0 + 0.001:
        raise Failure(f"Ardour: the peak of {peak} dBFS is not held at the -1 dBFS ceiling")

    # The same session as 1.0 saved it: no parameter ports, the settings in the plug-in's string
    # (Target -23, Ceiling -2, "Zero Latency").
    with open(os.path.join(args.data, "kz-loudness-1.0-state.ttl")) as f:
        old = re.search(r'StateString> "([^"]+)"', f.read()).group(1)
    ardour.edit(session, lambda xml: re.sub(
        r'\s*<(Port|Controllable) [^>]*symbol="(target|speed|range|ceil|lim)"[^>]*/>', "", xml))
    state_dir = re.search(r'<lv2 [^>]*state-dir="([^"]+)"', open(os.path.join(session, "kz.ardour")).read()).group(1)
    processor = re.search(r'<Processor id="(\d+)" name="KZ Loudness"', open(os.path.join(session, "kz.ardour")).read()).group(1)
    with open(os.path.join(session, "plugins", processor, state_dir, "state.ttl"), "w") as f:
        f.write(f"""@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .

<> a pset:Preset ;
    lv2:appliesTo <{URI}> ;
    lv2:port [ lv2:symbol "enabled" ; pset:value 1.0 ] , [ lv2:symbol "freeWheeling" ; pset:value 0.0 ] ;
    state:state [ <{URI}:StateString> "{old}" ] .
""")
    latency, values = ardour.inspect(session)
    print(f"Ardour, a session of 1.0: latency {latency} (\"Zero Latency\"); the controls show {values}")
    if latency != 0:
        raise Failure("Ardour: the 1.0 session's \"Zero Latency\" did not take effect")
    if values != [-16.0, 10.0, 12.0, -1.0, 0.0]:
        raise Failure("Ardour: the 1.0 session should show the ports' defaults")
    check_output("Ardour, a session of 1.0", ardour.export(session, "version1"), -23.0, -2.0, reach=False)

    # Opened and saved again by Ardour: the settings that came from 1.0 stay.
    ardour.inspect(session, save=True)
    latency, values = ardour.inspect(session)
    print(f"Ardour, that session saved again: latency {latency}")
    if latency != 0:
        raise Failure("Ardour: the 1.0 session lost its settings when saved again")
    check_output("Ardour, that session saved again", ardour.export(session, "saved-again"), -23.0, -2.0, reach=False)


CASES = {
    "bundle": case_bundle, "ffmpeg": case_ffmpeg, "lv2file": case_lv2file, "gstreamer": case_gstreamer,
    "lv2apply": case_lv2apply, "pipewire": case_pipewire, "jalv": case_jalv,
    "ardour": case_ardour,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--lv2-path", required=True, help="the folder that holds KZLoudness.lv2")
    parser.add_argument("--scratch", required=True, help="a folder for the case's files")
    parser.add_argument("--data", default="", help="tests/lv2/data")
    parser.add_argument("--configs", default="", help="docs/pipewire")
    args = parser.parse_args()
    args.lv2_path = os.path.abspath(args.lv2_path)
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    try:
        CASES[args.case](args)
    except Skip as skip:
        print(skip)
        return SKIPPED
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    shutil.rmtree(args.scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
