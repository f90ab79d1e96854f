// Saving the PDFs the pages compose: a certificate wherever the user chooses in a save dialog, and a
// cover sheet beside the proof package exported last. Both replace a file whole
// (platform::write_file_atomic): a failed write leaves any earlier file of that name as it was, and
// the new file keeps the mode of the one it replaces (else 0666 less the umask), as a file the user
// saves should.
//
// Thread-safety: both run on blocking-pool threads; the certificate blocks its thread while the
// dialog is open. Neither holds a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "platform/dialogs.h"

namespace kv::archive {

inline constexpr const char* kCertificateNotPdf = "The certificate is not a PDF.";
inline constexpr const char* kCertificateNotSaved = "The certificate could not be saved: ";  // + system text
inline constexpr const char* kSaveProofFirst = "Save a proof first.";
inline constexpr const char* kCoverSheetNotPdf = "The cover sheet is not a PDF.";
inline constexpr const char* kProofPackageGone = "The proof package is no longer there.";
inline constexpr const char* kCoverSheetNotSaved = "The cover sheet could not be saved: ";  // + system text

inline constexpr const char* kSaveCertificateTitle = "Save certificate";
inline constexpr const char* kCertificateFilterName = "PDF certificate";

// True when `bytes` begin with "%PDF-"; nothing else of the PDF is looked at.
bool looks_like_pdf(std::span<const std::uint8_t> bytes);

// The cover sheet of the proof package at `proof`: its file stem (or "proof"), shortened to fit a file
// name, + "-cover-sheet.pdf" in the package's folder.
std::filesystem::path cover_sheet_path(const std::filesystem::path& proof);

// The body of save_certificate_pdf: the saved path as text, none when the dialog was cancelled.
// Errors: kCertificateNotPdf, the dialog's text, kCertificateNotSaved + the system's text.
tl::expected<std::optional<std::string>, std::string> save_certificate_pdf_task(const platform::Dialogs& dialogs,
                                                                                std::span<const std::uint8_t> bytes,
                                                                                const std::string& default_name);

// The body of save_cover_sheet, given the last exported proof package of this run (none before the
// first export): the cover sheet's path as text. Errors: kSaveProofFirst, kCoverSheetNotPdf,
// kProofPackageGone, kCoverSheetNotSaved + the system's text.
tl::expected<std::string, std::string> save_cover_sheet_task(const std::optional<std::filesystem::path>& last_proof,
                                                             std::span<const std::uint8_t> bytes);

}  // namespace kv::archive
