// poster_refresh_bench [due PDFs] [rounds] [photos]: refresh_video_posters through the command frame
// with 20 sealed PDFs due (by default), their posters made by the real decoder from verified copies of
// the sealed originals, once with the PDFs alone in the catalogue and once beside 1,500 photos with
// thumbnails (index.json about 35 MB).
//
// The refresh should load the catalogue once to choose its jobs and once more to record the posters,
// so the photos may add a few whole-catalogue reads and one write to the run, not one per PDF. Both
// catalogues hold the same PDFs in the same package folders with the same keys: between runs only
// index.json is swapped and the posters and their markers removed, so every run has all PDFs due.
// Each round times both, alternating which goes first; the median of the per-round ratios is printed.
//
// Target: beside the photos <= 1.5x alone. The decoders' time is the same on both sides, so what is
// left for the catalogue is the 0.5x of a run of 20 PDFs: far more than two reads and one write of
// index.json, and far less than a read per PDF. Exits 1 when it is missed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalogue/access.h"
#include "photo_catalogue.h"

namespace fs = std::filesystem;

namespace {

using kvbench::give_up;
using kvbench::median;
using kv::commands::Json;

constexpr double kTarget = 1.5;

// A one-page PDF showing `text`, with a correct cross-reference table.
std::string one_page_pdf(const std::string& text) {
  const std::string stream = "BT /F1 36 Tf 72 700 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (std::size_t offset : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

void write_text(const fs::path& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) give_up("write", path.string());
  std::fclose(file);
}

// Seals `count` PDFs into the catalogue and removes the files, so that their posters can only come
// from the sealed originals.
void seal_pdfs(kvbench::Catalogue& catalogue, const fs::path& folder, int count) {
  auto index = kv::catalogue::load_index(catalogue.root);
  if (!index) give_up("catalogue", index.error());
  const auto& collection = index->collections.at(0);
  for (int i = 0; i < count; ++i) {
    const fs::path pdf = folder / ("Report " + std::to_string(i) + ".pdf");
    write_text(pdf, one_page_pdf("Quarterly report " + std::to_string(i)));
    kv::catalogue::allow_read(catalogue.app.read_allow_list, pdf);
    const Json args = {{"path", pdf.string()}, {"collectionId", collection.id}, {"collectionName", collection.name}};
    if (auto sealed = catalogue.frame.call("seal_media_file", args); !sealed) give_up("seal_media_file", sealed.error());
    fs::remove(pdf);
  }
}

// Puts `index` in place and makes every PDF of it due: no poster, no marker of an earlier try.
void make_due(const kvbench::Catalogue& catalogue, const kv::catalogue::ArchiveIndex& index) {
  if (auto written = kv::catalogue::write_index(catalogue.root, index); !written) give_up("index.json", written.error());
  for (const auto& asset : index.assets) {
    if (asset.media_kind != "pdf") continue;
    auto folder = kv::catalogue::package_dir(catalogue.root, index.archives, asset);
    if (!folder) give_up("package folder", folder.error());
    for (const char* name : {kv::catalogue::kThumbnailFile, kv::catalogue::kPosterOkFile,
                             kv::catalogue::kPosterFrameFile, kv::catalogue::kPosterTriedFile}) {
      fs::remove(folder->full() / name);
    }
  }
}

double refresh_seconds(kvbench::Catalogue& catalogue, const kv::catalogue::ArchiveIndex& index, int due) {
  make_due(catalogue, index);
  const auto start = kvbench::Clock::now();
  auto answer = catalogue.frame.call("refresh_video_posters", Json::object());
  const double took = kvbench::seconds_since(start);
  if (!answer) give_up("refresh_video_posters", answer.error());
  if (answer->text != std::to_string(due)) give_up("refresh_video_posters", "answered " + answer->text);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int due = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int photos = argc > 3 ? std::max(0, std::atoi(argv[3])) : 1500;
  const kvbench::BenchFolder folder(fs::temp_directory_path(), "kvrefreshbench");
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);

  kvbench::Catalogue catalogue(folder.path, photos, kvbench::photo_thumbnail());
  auto with_photos = kv::catalogue::load_index(catalogue.root);
  if (!with_photos) give_up("catalogue", with_photos.error());
  const auto photo_assets = with_photos->assets;
  with_photos->assets.clear();
  if (auto written = kv::catalogue::write_index(catalogue.root, *with_photos); !written) give_up("index.json", written.error());
  seal_pdfs(catalogue, folder.path, due);

  auto alone = kv::catalogue::load_index(catalogue.root);
  if (!alone) give_up("catalogue", alone.error());
  kv::catalogue::ArchiveIndex beside = *alone;
  beside.assets.insert(beside.assets.begin(), photo_assets.begin(), photo_assets.end());
  refresh_seconds(catalogue, *alone, due);  // the decoder's files into the page cache

  std::vector<double> ratios, alone_times, beside_times;
  for (int round = 0; round < rounds; ++round) {
    // Alternating which goes first, so that neither side always runs on the warmer cache.
    double alone_seconds = 0, beside_seconds = 0;
    if (round % 2 == 0) alone_seconds = refresh_seconds(catalogue, *alone, due);
    beside_seconds = refresh_seconds(catalogue, beside, due);
    if (round % 2 == 1) alone_seconds = refresh_seconds(catalogue, *alone, due);
    alone_times.push_back(alone_seconds);
    beside_times.push_back(beside_seconds);
    ratios.push_back(beside_seconds / alone_seconds);
  }
  const double ratio = median(ratios);
  make_due(catalogue, beside);
  std::printf("refresh_video_posters, %d PDFs due (median of %d)\n", due, rounds);
  std::printf("  alone                  %.3f s\n", median(alone_times));
  std::printf("  beside %d photos     %.3f s (index.json %.1f MB)\n", photos, median(beside_times),
              static_cast<double>(fs::file_size(catalogue.index_file())) / 1e6);
  std::printf("  ratio                  %.2fx (target <= %.1fx) %s\n", ratio, kTarget, ratio <= kTarget ? "ok" : "MISSED");
  return ratio <= kTarget ? 0 : 1;
}
