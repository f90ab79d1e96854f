// The full command table: one line per command group.
#include "commands/command_table.h"

namespace kv::commands {

// Each group's registration lives in src/commands/<group>_commands.cpp; declare it here
// (void register_<group>_commands(CommandTable& table);) and call it below.
void register_media_commands(CommandTable& table);
void register_signing_commands(CommandTable& table);
void register_catalogue_commands(CommandTable& table);
void register_seal_commands(CommandTable& table);
void register_proof_commands(CommandTable& table);
void register_storage_commands(CommandTable& table);
void register_backup_commands(CommandTable& table);
void register_poster_commands(CommandTable& table);
void register_anchor_commands(CommandTable& table);
void register_move_commands(CommandTable& table);
void register_open_commands(CommandTable& table);
void register_import_commands(CommandTable& table);

CommandTable build_command_table() {
  CommandTable table;
  register_media_commands(table);
  register_signing_commands(table);
  register_catalogue_commands(table);
  register_seal_commands(table);
  register_proof_commands(table);
  register_storage_commands(table);
  register_backup_commands(table);
  register_poster_commands(table);
  register_anchor_commands(table);
  register_move_commands(table);
  register_open_commands(table);
  register_import_commands(table);
  return table;
}

}  // namespace kv::commands
