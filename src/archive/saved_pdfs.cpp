/*
 * Checks that composed bytes start like a PDF, settles where they go and writes them as a file of
 * the user's. The two tasks differ in where the path comes from: one asks through a dialog, the
 * other derives it from the proof package exported last. Both refuse wrong bytes before any path
 * is written to, and both end in the same save helper, whose system text they append to their own
 * sentence.
 */
#include "archive/saved_pdfs.h"

#include <system_error>

#include "catalogue/text.h"
#include "platform/file_names.h"
#include "platform/files.h"
#include "vault/export.h"

namespace kv::archive {
namespace {

constexpr std::string_view kPdfSignature = "%PDF-";

tl::expected<void, std::string> save_users_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // The user chose the folder: it is never made, and the new file keeps the mode they gave the old one.
  const platform::AtomicWriteOptions users_file{.missing_folder = platform::MissingFolder::refuse,
                                                .mode = platform::NewFileMode::as_replaced};
  // The path is split into folder and name because a Beneath takes a base and the part below it.
  return platform::write_file_atomic(platform::Beneath{path.parent_path(), path.filename()}, bytes, users_file);
}

}  // namespace

bool looks_like_pdf(std::span<const std::uint8_t> bytes) {
  // The length is tested first, since std::equal reads as many bytes as the signature has,
  // whatever the span holds.
  return bytes.size() >= kPdfSignature.size() &&
         std::equal(kPdfSignature.begin(), kPdfSignature.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::filesystem::path cover_sheet_path(const std::filesystem::path& proof) {
  const std::filesystem::path stem = proof.stem();
  // Only the last extension goes: "case.tar.zip" gives "case.tar-cover-sheet.pdf".
  const std::string name = stem.empty() ? std::string("proof") : catalogue::path_text(stem);
  return proof.parent_path() / platform::name_within_limit("", name, "-cover-sheet.pdf");
}

tl::expected<std::optional<std::string>, std::string> save_certificate_pdf_task(const platform::Dialogs& dialogs,
                                                                                std::span<const std::uint8_t> bytes,
                                                                                const std::string& default_name) {
  // Tested before the dialog opens, so the user is not asked for a place that would go unused.
  if (!looks_like_pdf(bytes)) return tl::make_unexpected(std::string(kCertificateNotPdf));
  auto chosen = vault::save_file_dialog(dialogs, kSaveCertificateTitle, default_name, kCertificateFilterName, "pdf");
  if (!chosen) return tl::make_unexpected(chosen.error());
  // Two layers: the outer error is a dialog that failed, the empty inner value a dialog that was
  // cancelled, which counts as success.
  if (!*chosen) return std::optional<std::string>();
  if (auto saved = save_users_file(**chosen, bytes); !saved) {
    return tl::make_unexpected(std::string(kCertificateNotSaved) + saved.error());
  }
  return std::optional<std::string>(catalogue::path_text(**chosen));
}

tl::expected<std::string, std::string> save_cover_sheet_task(const std::optional<std::filesystem::path>& last_proof,
                                                             std::span<const std::uint8_t> bytes) {
  if (!last_proof) return tl::make_unexpected(std::string(kSaveProofFirst));
  if (!looks_like_pdf(bytes)) return tl::make_unexpected(std::string(kCoverSheetNotPdf));
  std::error_code error;
  // With the error_code overload a failed lookup answers false instead of throwing, so a folder
  // that cannot be reached is reported as a package that is gone.
  if (!std::filesystem::is_regular_file(*last_proof, error)) return tl::make_unexpected(std::string(kProofPackageGone));
  const std::filesystem::path target = cover_sheet_path(*last_proof);
  if (auto saved = save_users_file(target, bytes); !saved) {
    return tl::make_unexpected(std::string(kCoverSheetNotSaved) + saved.error());
  }
  return catalogue::path_text(target);
}

}  // namespace kv::archive
