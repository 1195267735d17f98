// ListRecords (zpk/collection.h): the catalogue's rows, checked, as the
// public records.
#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "collection/folder_reader.h"
#include "collection/events.h"

namespace zpk::collection {
namespace {

std::array<uint8_t, 16> PublicHash(const Hash128& hash) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), hash.data(), bytes.size());
  return bytes;
}

Record ModuleRecord(const ModuleRow& row, const ListedModule* listed) {
  Record record;
  record.kind = Record::Kind::Module;
  record.path = row.path.value_or(std::string());
  record.size = row.stamp.size;
  record.mode = row.mode;
  record.mtimeNs = row.stamp.mtimeNs;
  record.hash = PublicHash(row.hash);
  record.tune = row.tune;
  record.type = row.type;
  record.library = row.library;
  record.tuneSize = row.tuneSize;
  record.samples = row.entries.size();
  if (listed) {
    record.packedSize = listed->packedSize;
    record.sharedSamples = listed->sharedSamples;
  }
  return record;
}

Record OtherRecord(const OtherRow& row) {
  Record record;
  record.kind = Record::Kind::OtherFile;
  record.path = row.path;
  record.size = row.stamp.size;
  record.mode = row.mode;
  record.mtimeNs = row.stamp.mtimeNs;
  record.hash = PublicHash(row.hash);
  record.storedSize = row.storedSize;
  return record;
}

Record FolderRecord(const FolderRow& row) {
  Record record;
  record.kind = Record::Kind::Folder;
  record.path = row.path;
  record.mode = row.mode;
  record.mtimeNs = row.mtimeNs;
  return record;
}

}  // namespace

std::optional<std::vector<Record>> ListRecords(const std::string& dir, EventSink& sink) {
  // The rows as unpack takes them: only once their seal and every name they
  // record have passed their checks.
  std::optional<Catalogue> catalogue;
  CatalogueCache catalogues;
  const RecordedFolder* rows = catalogues.Get(dir, sink, &catalogue);
  if (!rows) return std::nullopt;
  if (!rows->present) {
    sink.Report(FailureEvent(Topic::NoCatalogue, dir));
    return std::nullopt;
  }
  // The packed sizes and shared samples, which the catalogue sums per tune.
  std::optional<std::vector<ListedModule>> listed = catalogue->List();
  if (!listed) {
    sink.Report(FailureEvent(Topic::CatalogueFailed, CataloguePath(dir), CauseOf(catalogue->error())));
    return std::nullopt;
  }
  std::map<std::string, const ListedModule*> listedByTune;
  for (const ListedModule& module : *listed) listedByTune.emplace(module.tune, &module);

  std::vector<Record> records;
  records.reserve(rows->byTune.size() + rows->others.size() + rows->folders.size());
  for (const auto& [tune, row] : rows->byTune) {
    auto found = listedByTune.find(row.tune);
    records.push_back(ModuleRecord(row, found == listedByTune.end() ? nullptr : found->second));
  }
  for (const OtherRow& row : rows->others) records.push_back(OtherRecord(row));
  for (const FolderRow& row : rows->folders) records.push_back(FolderRecord(row));
  auto order = [](const Record& record) {
    return std::tuple<bool, const std::string&, const std::string&>(record.path.empty(),
                                                                    record.path, record.tune);
  };
  std::sort(records.begin(), records.end(),
            [&](const Record& a, const Record& b) { return order(a) < order(b); });
  return records;
}

}  // namespace zpk::collection
