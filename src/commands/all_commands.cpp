// The full command table: one line per command group.
#include "commands/command_table.h"

namespace kv::commands {

// Each group's registration lives in src/commands/<group>_commands.cpp.

CommandTable build_command_table() {
  CommandTable table;
  return table;
}

}  // namespace kv::commands
