# Front doors: `make run` shows the proxy relaying a mail inside a virtual
# appliance, `make test` runs every test. Both install what they need first.
PYTHON      := /usr/bin/python3
BUILD       := build
ASAN_BUILD  := build-asan
FUZZ_BUILD  := build-fuzz
FUZZ_SECONDS ?= 30
JOBS        := $(shell nproc)

APPLIANCE_BUILD := build-appliance

.PHONY: all deps build asan appliance fuzz unit system test run bench install install-appliance clean

all: build

deps:
	bash scripts/install-deps.sh

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The appliance kernel's variant: the client's address is handed to the
# kernel on every connection to a real server (socket option 32).
appliance:
	cmake -S . -B $(APPLIANCE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_APPLIANCE_KERNEL=ON -DTARNWICK_TESTS=OFF
	cmake --build $(APPLIANCE_BUILD) -j $(JOBS)

asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# libFuzzer targets under ASan+UBSan; a short run of each (FUZZ_SECONDS) from the seed corpus.
FUZZ_TARGETS := compute_checksums_fuzz:8192 header_parser_fuzz:1100 line_reader_fuzz:12000 \
                outgoing_data_fuzz:12000 command_parsing_fuzz:4096 envelope_path_fuzz:4096 relay_mask_fuzz:64 scan_size_fuzz:128 quarantine_record_fuzz:4096 reply_relay_fuzz:8192 reply_in_step_fuzz:8192 probe_replies_fuzz:4096 authentication_answer_fuzz:8192 clamdscan_report_fuzz:4096 \
                dns_answer_fuzz:4200 dns_source_reply_fuzz:4200 http_request_fuzz:4200 verdict_marks_fuzz:8192 tls_groups_fuzz:1024 metrics_reading_fuzz:4096 mail_log_fuzz:2048 \
                spf_record_fuzz:1024 spf_macro_fuzz:512 \
                dmarc_record_fuzz:4096 dkim_signature_fuzz:4096 \
                block_list_fuzz:4096 \
                rate_settings_fuzz:1024
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	set -e; for entry in $(FUZZ_TARGETS); do \
	  target=$${entry%%:*}; length=$${entry##*:}; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$target; \
	  $(FUZZ_BUILD)/tests/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -max_len=$$length \
	    $(FUZZ_BUILD)/corpus/$$target tests/fuzz/seeds; \
	done

unit: build asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The system tests run the unmodified daemon in virtual appliances, once as
# built for production and once with AddressSanitizer and UBSan. Several
# appliances at once: many tests mostly wait (for a stalled peer's bound).
SYSTEM_WORKERS ?= 4
system: build asan
	$(PYTHON) -m pytest -q -p no:cacheprovider -p no:tmpdir -n $(SYSTEM_WORKERS) tests/system
	TARNWICK_BINARY=$(CURDIR)/$(ASAN_BUILD)/tarnwick $(PYTHON) -m pytest -q -p no:cacheprovider -p no:tmpdir -n $(SYSTEM_WORKERS) -m "not slow" tests/system

test: deps
	$(MAKE) unit
	$(MAKE) fuzz
	$(MAKE) system

# Package and build output go to a log, shown only when something fails.
run:
	@mkdir -p $(BUILD); echo "installing packages and building (log: $(BUILD)/setup.log) ..."; \
	  if ! $(MAKE) --no-print-directory deps build > $(BUILD)/setup.log 2>&1; then cat $(BUILD)/setup.log; exit 1; fi
	$(PYTHON) tools/demo.py

bench: deps build
	$(PYTHON) bench/relay_throughput.py
	$(PYTHON) bench/relay_throughput.py --fair-share
	$(PYTHON) bench/tls_cost.py
	$(PYTHON) bench/capture_latency.py
	$(BUILD)/bench/scan_view_cost
	$(PYTHON) bench/event_batch.py
	$(PYTHON) bench/spam_overhead.py
	$(PYTHON) bench/sender_checks_latency.py
	$(PYTHON) bench/dnsbl_latency.py
	$(PYTHON) bench/checksum_throughput.py
	$(PYTHON) bench/scanner_efficacy.py

# Into DESTDIR when set (DESTDIR=/tmp/stage make install), else into /.
install: build
	bash scripts/install.sh

install-appliance: appliance
	BUILD=$(APPLIANCE_BUILD) bash scripts/install.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(APPLIANCE_BUILD)
