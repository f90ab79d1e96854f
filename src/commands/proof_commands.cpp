// The proof commands: export_kvxproof and export_proof_package (sending a sealed asset), and
// choose_kvxproof, verify_kvxproof, extract_kvxproof and verify_proof_package (checking what was
// received). The handlers decode and encode; the bodies (vault/export.h, vault/verify.h) do the
// dialog, file and key work on the blocking-pool thread the frame runs them on.
#include <nlohmann/json.hpp>

#include "catalogue/access_roots.h"
#include "catalogue/text.h"
#include "commands/command_table.h"
#include "vault/export.h"
#include "vault/verify.h"

namespace kv::commands {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// {"path", "unlockKey", "link", "mediaSha256", "opensInBrowser", "ownerAddress", "keyNotePath"}; no
// "link" in a build without a viewer page.
OrderedJson proof_export_json(const vault::ProofExport& exported) {
  // An ordered_json object keeps its members in the order they are first assigned, so the sequence
  // of these statements is the member order of the answer.
  OrderedJson json = OrderedJson::object();
  json["path"] = catalogue::path_text(exported.path);
  json["unlockKey"] = exported.unlock_key;
  if (!exported.link.empty()) json["link"] = exported.link;
  json["mediaSha256"] = exported.media_sha256;
  json["opensInBrowser"] = exported.opens_in_browser;
  json["ownerAddress"] = exported.owner_address;
  // Unlike "link", this member is present in every answer: a default-constructed OrderedJson is
  // null, so an export without a key note gives "keyNotePath": null.
  json["keyNotePath"] =
      exported.key_note_path ? OrderedJson(catalogue::path_text(*exported.key_note_path)) : OrderedJson();
  return json;
}

// {"name", "status", "detail", "reference"?, "attest"?}
OrderedJson proof_row_json(const vault::ProofRow& row) {
  OrderedJson json = OrderedJson::object();
  json["name"] = row.name;
  json["status"] = row.status;
  json["detail"] = row.detail;
  // A row without a reference or attest value leaves the member out entirely instead of writing
  // null, so a reader has to test whether it is there.
  if (row.reference) json["reference"] = *row.reference;
  if (row.attest) json["attest"] = *row.attest;
  return json;
}

// A chosen path as text, or null when the dialog was cancelled.
Reply optional_path_reply(const tl::expected<std::optional<fs::path>, std::string>& chosen) {
  // The outer expected has to be tested before the inner optional, because dereferencing `chosen`
  // is only valid when it holds a value. Three outcomes leave here: the error text, null, or the
  // path as a JSON string.
  if (!chosen) return error_reply(chosen.error());
  if (!*chosen) return null_reply();
  return string_reply(catalogue::path_text(**chosen));
}

// Exports one asset of the Archive root and answers with the proof_export_json record. An export
// that ends without a result and without an error is answered as null.
Reply export_kvxproof_command(Context& context, std::string asset_id) {
  App& app = context.app;
  return on_archive_root(context, [&](const catalogue::Root& root) {
    // The callback stores the saved path in the App's last_kvxproof, the same slot that
    // save_cover_sheet reads, so a cover sheet goes with the latest export. It captures `app` by
    // reference, which is fine as long as the services object stays local to this call.
    vault::ExportServices services{app.credential_store, app.dialogs,
                                   vault::proof_viewer_url_for(context.settings.maker_web_host),
                                   [&app](const fs::path& saved) { set_last_kvxproof(app.last_kvxproof, saved); },
                                   vault::private_temporary_parent(context.places.local_app_data())};
    auto exported = vault::export_kvxproof(services, root, asset_id);
    if (!exported) return error_reply(std::move(exported.error()));
    if (!*exported) return null_reply();
    return json_reply(proof_export_json(**exported));
  });
}

// Works like the kvxproof export but answers with a bare JSON string instead of a record, because
// the body's result is already text.
Reply export_proof_package_command(Context& context, std::string asset_id) {
  return on_archive_root(context, [&](const catalogue::Root& root) {
    auto written = vault::export_proof_package(context.app.dialogs, root, asset_id);
    if (!written) return error_reply(std::move(written.error()));
    if (!*written) return null_reply();
    return string_reply(**written);
  });
}

// Needs no root: the dialog and the read allow-list are enough for the choice, and
// optional_path_reply turns a cancelled dialog into null.
Reply choose_kvxproof_command(Context& context) {
  return optional_path_reply(vault::choose_kvxproof(context.app.dialogs, context.app.read_allow_list));
}

// The path comes back from the page as plain text, so it is handed to the body together with the
// allow-list and the read roots.
Reply verify_kvxproof_command(Context& context, std::string path, std::string unlock_key) {
  return on_read_roots(context, [&](const std::vector<fs::path>& roots) {
    auto rows = vault::verify_kvxproof(context.app.read_allow_list, roots, fs::path(path), unlock_key);
    if (!rows) return error_reply(std::move(rows.error()));
    // Starting from an explicit array makes an empty list of rows answer "[]"; a
    // default-constructed value would answer "null".
    OrderedJson json = OrderedJson::array();
    for (const vault::ProofRow& row : *rows) json.push_back(proof_row_json(row));
    return json_reply(json);
  });
}

Reply extract_kvxproof_command(Context& context, std::string path, std::string unlock_key) {
  return on_read_roots(context, [&](const std::vector<fs::path>& roots) {
    // Extraction has the same three outcomes as choosing a file, so it shares that reply helper.
    return optional_path_reply(
        vault::extract_kvxproof(context.app.dialogs, context.app.read_allow_list, roots, fs::path(path), unlock_key));
  });
}

Reply verify_proof_package_command(Context& context, std::string package_path, std::string original_path) {
  return on_read_roots(context, [&](const std::vector<fs::path>& roots) {
    auto check = vault::verify_proof_package(context.app.read_allow_list, roots, fs::path(package_path),
                                             fs::path(original_path));
    if (!check) return error_reply(std::move(check.error()));
    // The check is already a JSON value, so json_reply writes it directly and its members keep the
    // order the body gave them.
    return json_reply(*check);
  });
}

}  // namespace

// Each list of argument names follows the order of the handler's parameters after the context.
// Where both parameters are strings, as with path and unlockKey, the compiler cannot notice a
// swapped pair.
void register_proof_commands(CommandTable& table) {
  table.add("export_kvxproof", {"assetId"}, export_kvxproof_command);
  table.add("export_proof_package", {"assetId"}, export_proof_package_command);
  table.add("choose_kvxproof", choose_kvxproof_command);
  table.add("verify_kvxproof", {"path", "unlockKey"}, verify_kvxproof_command);
  table.add("extract_kvxproof", {"path", "unlockKey"}, extract_kvxproof_command);
  table.add("verify_proof_package", {"packagePath", "originalPath"}, verify_proof_package_command);
}

}  // namespace kv::commands
