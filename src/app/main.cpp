// KestrelVault: records panics from the first instruction on, then builds and runs the application.
#include "app/panic.h"
#include "app/run.h"

int main(int argc, char** argv) {
  kv::app::install_panic_hook();
  kv::app::run(argc, argv);
}
