# KZ Loudness: build, install, run and test on Debian 12.
# Every target installs the Debian packages it needs first (with sudo when not root).

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
ARTEFACTS := $(BUILD_DIR)/KZLoudness_artefacts/$(BUILD_TYPE)
LLVM_VERSION ?= 14
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_SECONDS ?= 60
TAG_FUZZ_SECONDS ?= 30
LV2_FUZZ_SECONDS ?= 30
FUZZ_SEED ?= 1
VST3_DIR ?= $(HOME)/.vst3
LV2_DIR ?= $(HOME)/.lv2
CLAP_DIR ?= $(HOME)/.clap
# kz-loudness and its man page: ~/.local/bin and ~/.local/share/man/man1, or under PREFIX=...
PREFIX ?= $(HOME)/.local
BIN_DIR ?= $(PREFIX)/bin
MAN_DIR ?= $(PREFIX)/share/man/man1

# Real recordings the speech and leveller tests use: spoken prompts in US English, Canadian French,
# Italian and French (CC BY-SA 3.0, GPL) and game music (GPL 2, GPL 2+).
TEST_RECORDINGS := asterisk-core-sounds-en-wav asterisk-core-sounds-fr-wav asterisk-prompt-it-menardi-wav \
    asterisk-prompt-fr-armelle frozen-bubble-data extremetuxracer-data

# The hosts the LV2 is tested in (tests/host/lv2_hosts.py), ffmpeg also the meter: lilv's tools and
# the LV2 validator, GStreamer's lv2 element, a PipeWire daemon with its JACK, jalv and Ardour.
LV2_TEST_HOSTS := python3 ffmpeg lv2file lilv-utils sordi \
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
    pipewire pipewire-bin pipewire-jack jalv ardour

# The encoders and decoders the tagging tests make and read their music library with, and
# loudgain, the reference for album gains.
TEST_TOOLS := flac lame opus-tools loudgain

PACKAGES := build-essential cmake pkg-config ccache juce-modules-source \
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev \
    libxext-dev libxcomposite-dev libasound2-dev libpng-dev libjpeg-dev zlib1g-dev libflac-dev \
    libvorbis-dev libogg-dev libgtest-dev libbenchmark-dev libebur128-dev libcli11-dev nlohmann-json3-dev libsndfile1-dev libtag1-dev \
    lv2-dev \
    xvfb xauth fonts-dejavu-core groff-base \
    clang-$(LLVM_VERSION) libclang-rt-$(LLVM_VERSION)-dev llvm-$(LLVM_VERSION) \
    $(TEST_RECORDINGS) $(TEST_TOOLS) $(LV2_TEST_HOSTS)

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build plugins cli install uninstall run test sanitize bench screenshot demo clean

all: build

# Installs those of the packages named that are missing.
install-missing = @missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing: $$missing"; \
	    $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

deps:
	$(call install-missing,$(PACKAGES))

configure: deps
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); fi

build: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

plugins: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS) --target KZLoudness_VST3 KZLoudness_LV2 KZLoudness_CLAP

cli: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS) --target kz-loudness

# The plug-ins beside the user's others, kz-loudness and its man page under PREFIX.
install: plugins cli
	mkdir -p "$(VST3_DIR)" "$(LV2_DIR)" "$(CLAP_DIR)"
	rm -rf "$(VST3_DIR)/KZLoudness.vst3" "$(LV2_DIR)/KZLoudness.lv2" "$(CLAP_DIR)/KZLoudness.clap"
	cp -R "$(ARTEFACTS)/VST3/KZLoudness.vst3" "$(VST3_DIR)/"
	cp -R "$(ARTEFACTS)/LV2/KZLoudness.lv2" "$(LV2_DIR)/"
	cp "$(ARTEFACTS)/CLAP/KZLoudness.clap" "$(CLAP_DIR)/"
	install -D -m 755 "$(BUILD_DIR)/kz-loudness" "$(BIN_DIR)/kz-loudness"
	install -D -m 644 docs/kz-loudness.1 "$(MAN_DIR)/kz-loudness.1"
	@echo "Installed KZ Loudness into $(VST3_DIR), $(LV2_DIR) and $(CLAP_DIR),"
	@echo "kz-loudness into $(BIN_DIR) and its man page into $(MAN_DIR)"
	@case ":$$PATH:" in *":$(BIN_DIR):"*) ;; *) echo "Note: $(BIN_DIR) is not on your PATH";; esac

uninstall:
	rm -rf "$(VST3_DIR)/KZLoudness.vst3" "$(LV2_DIR)/KZLoudness.lv2" "$(CLAP_DIR)/KZLoudness.clap"
	rm -f "$(BIN_DIR)/kz-loudness" "$(MAN_DIR)/kz-loudness.1"

run: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS) --target KZLoudness_Standalone
	@if [ -n "$$DISPLAY" ]; then "$(ARTEFACTS)/Standalone/KZLoudness"; \
	else echo "No display: running under a virtual one (xvfb-run)"; xvfb-run -a "$(ARTEFACTS)/Standalone/KZLoudness"; fi

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --parallel $(JOBS)

# Sanitizer builds with Debian's clang, in Debug so that JUCE's assertions are live (a failed one
# stops the program). One build instruments everything for AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer: the engine, plug-in (and its window), kit and command-line tests
# run in it, and so do the LV2's tests (its code in-process, its reader of 1.0's state against
# JUCE) and the sanitized LV2 in ffmpeg, lv2file, GStreamer and a PipeWire daemon. A second build
# runs the concurrency test, a batch render of two files with --exact on four jobs (two files at
# once, each output's meter on a thread of its own) and a measure of both with album tags written in
# place on four jobs under ThreadSanitizer. Last, the saved-state
# fuzzer from the first build runs for FUZZ_SECONDS, adding what it finds to
# $(SANITIZE_DIR)/state-corpus, the LV2's reader of 1.0's state against JUCE for
# LV2_FUZZ_SECONDS, and the tag blocks' reader for TAG_FUZZ_SECONDS.
CLANG_CONFIG := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-$(LLVM_VERSION) -DCMAKE_CXX_COMPILER=clang++-$(LLVM_VERSION)
SYMBOLIZER := /usr/lib/llvm-$(LLVM_VERSION)/bin/llvm-symbolizer
ASAN_ENV := ASAN_SYMBOLIZER_PATH=$(SYMBOLIZER) \
    ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:handle_abort=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan-suppressions.txt
# The sanitized LV2 in real hosts: the ASan runtime loaded into them (LD_PRELOAD), leaks not counted
# (the hosts leave theirs at exit; the plug-in's own are counted by kz_lv2_tests).
LV2_HOST_ASAN_ENV := ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:external_symbolizer_path=$(SYMBOLIZER):suppressions=$(CURDIR)/tests/concurrency/tsan-suppressions.txt

# The command line's dialogue tests on minutes of recordings run the speech model several times
# each, which in a Debug build under AddressSanitizer takes many minutes (the leveller's on the
# dialogue anchor three on 15 cores); the one on music alone still runs there, and so does the
# leveller's test on real recordings (70 s, the model run once: under a minute). So do the
# true-peak meters' renders of minutes of programmes, and the checks that reconstruct minutes of
# output 16 times over in double precision, unoptimised (the other true-peak tests, the limiter's
# and the meters' own paths, still run there).
SANITIZE_SKIP := ^(Dialogue\.(MeasureReads|ThePreset|TheRider)|Level\.AnchoredOnTheDialogue|TruePeakMeters\.|TruePeakReport\.|Delivery\.TruePeakUnderTheCeilingOnAProgramme|TruePeakCeiling\.HoldsNearNyquistTonesAtEveryPhase)

sanitize: deps
	@if [ ! -f $(SANITIZE_DIR)/CMakeCache.txt ]; then \
	    cmake -S . -B $(SANITIZE_DIR) $(CLANG_CONFIG) -DKZ_SANITIZERS=address,undefined,fuzzer-no-link; fi
	cmake --build $(SANITIZE_DIR) --parallel $(JOBS) --target kz_engine_tests kz_plugin_tests kz_kit_tests kz_cli_tests kz_cli_plugin_tests kz-loudness kz_state_fuzzer \
	    kz_lv2_tests kz_lv2_state_tests kz_lv2_state_fuzzer KZLoudness_LV2 kz_level_tests kz_tag_blocks_fuzzer
	cd $(SANITIZE_DIR) && $(ASAN_ENV) ctest --output-on-failure --parallel $(JOBS) -L 'kz_(engine|plugin|kit|cli|cli_plugin|lv2|lv2_state|level)_tests' \
	    -E '$(SANITIZE_SKIP)'
	cd $(SANITIZE_DIR) && LD_PRELOAD=$$(clang-$(LLVM_VERSION) -print-file-name=libclang_rt.asan-x86_64.so) $(LV2_HOST_ASAN_ENV) \
	    ctest --output-on-failure --parallel $(JOBS) -R '^Lv2Host\.(ffmpeg|lv2file|gstreamer|pipewire)$$'
	@if [ ! -f $(TSAN_DIR)/CMakeCache.txt ]; then \
	    cmake -S . -B $(TSAN_DIR) $(CLANG_CONFIG) -DKZ_SANITIZERS=thread; fi
	cmake --build $(TSAN_DIR) --parallel $(JOBS) --target kz_concurrency_tests kz-loudness
	$(TSAN_ENV) $(TSAN_DIR)/tests/kz_concurrency_tests
	rm -rf $(TSAN_DIR)/batch && mkdir -p $(TSAN_DIR)/batch/in $(TSAN_DIR)/batch/out
	$(TSAN_DIR)/kz-loudness demo-programme $(TSAN_DIR)/batch/in/programme-1.wav
	cp $(TSAN_DIR)/batch/in/programme-1.wav $(TSAN_DIR)/batch/in/programme-2.wav
	$(TSAN_ENV) $(TSAN_DIR)/kz-loudness render $(TSAN_DIR)/batch/in/*.wav --out-dir $(TSAN_DIR)/batch/out --jobs 4 --exact --quiet
	$(TSAN_ENV) $(TSAN_DIR)/kz-loudness measure $(TSAN_DIR)/batch/out --album --tags replaygain --verify --jobs 4 --quiet
	mkdir -p $(SANITIZE_DIR)/state-corpus
	$(ASAN_ENV) $(SANITIZE_DIR)/tests/kz_state_fuzzer -max_total_time=$(FUZZ_SECONDS) -seed=$(FUZZ_SEED) -timeout=10 \
	    -artifact_prefix=$(SANITIZE_DIR)/ -max_len=4096 \
	    -dict=tests/fuzz/state.dict -print_final_stats=1 $(SANITIZE_DIR)/state-corpus tests/fuzz/corpus
	mkdir -p $(SANITIZE_DIR)/lv2-state-corpus
	$(ASAN_ENV) $(SANITIZE_DIR)/tests/lv2/kz_lv2_state_fuzzer -max_total_time=$(LV2_FUZZ_SECONDS) -seed=$(FUZZ_SEED) -timeout=10 \
	    -artifact_prefix=$(SANITIZE_DIR)/lv2- -max_len=4096 -dict=tests/fuzz/state.dict -print_final_stats=1 \
	    $(SANITIZE_DIR)/lv2-state-corpus tests/fuzz/lv2-corpus tests/fuzz/corpus
	mkdir -p $(SANITIZE_DIR)/tag-blocks-corpus
	$(ASAN_ENV) $(SANITIZE_DIR)/tests/kz_tag_blocks_fuzzer -max_total_time=$(TAG_FUZZ_SECONDS) -seed=$(FUZZ_SEED) -timeout=10 \
	    -artifact_prefix=$(SANITIZE_DIR)/ -max_len=4096 -print_final_stats=1 $(SANITIZE_DIR)/tag-blocks-corpus tests/fuzz/tag-blocks-corpus

# The benchmark programs, then kz-loudness against ffmpeg (loudnorm and the ebur128 meter) in CPU
# time on the demo programme, and measure on a music library of 24 FLAC tracks against loudgain and
# against itself on one core, pair by pair through the built binaries.
BENCH_PACKAGES := ffmpeg python3 flac loudgain frozen-bubble-data extremetuxracer-data

bench: configure
	$(call install-missing,$(BENCH_PACKAGES))
	cmake --build $(BUILD_DIR) --parallel $(JOBS) --target kz_engine_benchmark kz_paint_benchmark kz_meter_benchmark kz_speech_benchmark kz_file_benchmark kz-loudness \
	    kz_exact_gains kz_level_quality
	$(BUILD_DIR)/kz_engine_benchmark
	$(BUILD_DIR)/kz_paint_benchmark
	$(BUILD_DIR)/kz_meter_benchmark
	$(BUILD_DIR)/kz_speech_benchmark
	$(BUILD_DIR)/kz_file_benchmark
	mkdir -p $(BUILD_DIR)/bench
	$(BUILD_DIR)/kz-loudness demo-programme $(BUILD_DIR)/bench/programme.wav
	python3 tools/against_ffmpeg.py $(BUILD_DIR)/kz-loudness $(BUILD_DIR)/bench/programme.wav
	$(BUILD_DIR)/kz_level_quality $(BUILD_DIR)/kz-loudness $(BUILD_DIR)/kz_exact_gains $(BUILD_DIR)/bench/level
	python3 tools/against_loudgain.py $(BUILD_DIR)/kz-loudness $(BUILD_DIR)/bench/library

# Pictures of the plug-in window at each size and with the neon backdrop; the 100 % one becomes
# docs/screenshot.png.
screenshot: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS) --target kz_screenshot
	$(BUILD_DIR)/kz_screenshot $(BUILD_DIR)/screenshots
	mkdir -p docs
	cp $(BUILD_DIR)/screenshots/window-100.png docs/screenshot.png

# A programme of speech and music from -40 to -8 LUFS rendered for podcast delivery (-16 LUFS,
# -1 dBTP; the preset searches with --exact, as the rider alone lands about 2 LU off the target on so
# wide a programme) and checked against that delivery: the report and the check on the terminal, the programme, the
# rendered audio, the JSON report and the plot in build/demo/.
DEMO_DIR := $(BUILD_DIR)/demo
demo: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS) --target kz-loudness
	mkdir -p $(DEMO_DIR)
	$(BUILD_DIR)/kz-loudness demo-programme $(DEMO_DIR)/programme.wav
	$(BUILD_DIR)/kz-loudness render $(DEMO_DIR)/programme.wav $(DEMO_DIR)/programme-kz.wav --preset podcast \
	    --check podcast --report $(DEMO_DIR)/report.json --plot $(DEMO_DIR)/plot.png
	@echo
	@echo "programme:      $(DEMO_DIR)/programme.wav"
	@echo "rendered audio: $(DEMO_DIR)/programme-kz.wav"
	@echo "report:         $(DEMO_DIR)/report.json"
	@echo "plot:           $(DEMO_DIR)/plot.png"
	@echo "Render your own files with $(BUILD_DIR)/kz-loudness render IN OUT (see --help)."

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR)
