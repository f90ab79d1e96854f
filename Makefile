# The two entry points of the README. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test fuzz bench clean

deps:
	./tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/kestrelvault

# Also builds the C++ tests under the sanitizers (build-asan) and fuzzes: see tools/run-tests.sh.
test: build
	KV_BUILD_JOBS=$(JOBS) ./tools/run-tests.sh $(BUILD)

fuzz: deps
	./tools/run-fuzz.sh 60

# Each benchmark prints its ratios against their targets; all run even when one misses.
bench: build
	status=0; \
	$(BUILD)/bench/listing_bench || status=1; \
	$(BUILD)/bench/catalogue_edit_bench || status=1; \
	$(BUILD)/bench/proof_package_bench || status=1; \
	$(BUILD)/bench/scan_bench || status=1; \
	./tools/with-keyring.sh $(BUILD)/bench/seal_bench || status=1; \
	$(BUILD)/bench/backup_bench 2147483648 3 || status=1; \
	$(BUILD)/bench/playback_bench || status=1; \
	$(BUILD)/bench/poster_bench || status=1; \
	$(BUILD)/bench/poster_refresh_bench || status=1; \
	$(BUILD)/bench/phone_import_bench || status=1; \
	$(BUILD)/bench/document_preview_bench || status=1; \
	./tools/with-keyring.sh $(BUILD)/bench/move_bench || status=1; \
	$(BUILD)/bench/compare_bench || status=1; \
	$(BUILD)/bench/pdf_bytes_bench || status=1; \
	node bench/visible_list_bench.mjs || status=1; \
	KV_SITE_SERVER=$(BUILD)/tests/ui/kv_site_server KV_PAGE_INTERNALS=src/app/page_internals.js node bench/archive_scroll_bench.mjs || status=1; \
	exit $$status

clean:
	rm -rf $(BUILD) build-asan build-fuzz
