// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk mount: the tree a packed folder records, served read-only through
// FUSE.  The listing is read once, at the start: stat, ls and find answer
// from it and rebuild nothing.  A module is rebuilt from its tune, checked
// as unpack checks it, when it is first opened, into a cache bounded by
// bytes that every reader shares.  Another file is read by ranges from the
// store, as they are asked for: its frames are checked as they are
// expanded, a few kept per open file, and it is never held whole.
#define FUSE_USE_VERSION 31
#include "mount.h"

#include <fuse.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "collection/hashing.h"
#include "zpk/collection.h"

namespace zpk::cli {
namespace {

using collection::Record;
using SharedBytes = std::shared_ptr<const Bytes>;

// One file or folder of the tree, as the listing records it.
struct Node {
  bool folder = false;
  bool other = false;  // an other file, not a module
  uint64_t size = 0;
  mode_t mode = 0;  // permission bits, write bits taken away
  int64_t mtimeNs = 0;
  std::array<uint8_t, 16> hash{};
  std::vector<std::string> children;  // names, sorted
};

// A folder on the way that the listing does not record.
Node ImplicitFolder(int64_t mtimeNs) {
  Node node;
  node.folder = true;
  node.mode = 0555;
  node.mtimeNs = mtimeNs;
  return node;
}

// The rebuilt bytes of files, shared by every reader: each is rebuilt once,
// by the first to ask (the others wait for it), and kept while the cache
// holds less than its limit, the least recently used given up first.  A file
// that fails stays failed: it was told once, and is not rebuilt again.
class ContentCache {
 public:
  using Loader = std::function<SharedBytes(const std::string& path)>;
  ContentCache(uint64_t limitBytes, Loader load) : limit_(limitBytes), load_(std::move(load)) {}

  // Nothing when the file cannot be rebuilt.
  SharedBytes Get(const std::string& path) {
    std::unique_lock lock(mutex_);
    for (auto slot = slots_.find(path); slot != slots_.end(); slot = slots_.find(path)) {
      if (slot->second.loading) {
        loaded_.wait(lock);
        continue;
      }
      if (!slot->second.bytes) return nullptr;
      lru_.splice(lru_.begin(), lru_, slot->second.used);
      return slot->second.bytes;
    }
    slots_[path].loading = true;
    lock.unlock();
    SharedBytes bytes = load_(path);
    lock.lock();
    Slot& slot = slots_.at(path);  // a slot loading is never given up
    slot.loading = false;
    loaded_.notify_all();
    if (bytes) {
      slot.bytes = bytes;
      slot.used = lru_.insert(lru_.begin(), path);
      held_ += bytes->size();
      // The reader's handle keeps what is given up here until it closes.
      while (held_ > limit_ && !lru_.empty()) {
        auto oldest = slots_.find(lru_.back());
        held_ -= oldest->second.bytes->size();
        lru_.pop_back();
        slots_.erase(oldest);
      }
    }
    return bytes;
  }

 private:
  struct Slot {
    SharedBytes bytes;  // none: failed, or loading
    bool loading = false;
    std::list<std::string>::iterator used;  // in lru_, once loaded
  };
  const uint64_t limit_;
  const Loader load_;
  std::mutex mutex_;
  std::condition_variable loaded_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<std::string> lru_;  // loaded paths, most recently used first
  uint64_t held_ = 0;
};

// Gives the events of the FUSE threads to the reporter one at a time.
class LockedSink final : public collection::EventSink {
 public:
  explicit LockedSink(Reporter& reporter) : reporter_(reporter) {}
  void Report(const collection::Event& event) override {
    std::lock_guard lock(mutex_);
    reporter_.Report(event);
  }
  void Fail(const std::string& path, std::string_view message) {
    std::lock_guard lock(mutex_);
    reporter_.Fail(path, message);
  }

 private:
  Reporter& reporter_;
  std::mutex mutex_;
};

// An other file opened, shared by the handles open on it at once.
struct OpenedOther {
  std::unique_ptr<collection::RecordedOtherFile> file;
  std::atomic<bool>* failed = nullptr;  // a read of the path failed, and was told
};

// Tells the first failure of the reads of one opened file, not every read's.
class FirstFailureSink final : public collection::EventSink {
 public:
  FirstFailureSink(collection::EventSink& to, std::atomic<bool>& told) : to_(to), told_(told) {}
  void Report(const collection::Event& event) override {
    if (event.severity != collection::Severity::Failure || !told_.exchange(true)) to_.Report(event);
  }

 private:
  collection::EventSink& to_;
  std::atomic<bool>& told_;
};

// What an open file's handle reads: a module's bytes, or an other file.
struct Handle {
  SharedBytes bytes;
  std::shared_ptr<OpenedOther> other;
};

class MountedFolder {
 public:
  MountedFolder(const MountOptions& options, int32_t passwordSum, Reporter& reporter)
      : options_(options),
        reader_(options.run
                    ? std::make_unique<collection::RecordedReader>(options.dir, *options.run,
                                                                   passwordSum)
                    : std::make_unique<collection::RecordedReader>(options.dir, passwordSum)),
        sink_(reporter),
        cache_(options.cacheMiB << 20, [this](const std::string& path) { return Rebuild(path); }) {}

  // The tree of the listing; false (told) when there is none.
  bool List(Reporter& reporter) {
    std::optional<std::vector<Record>> records =
        options_.run ? collection::ListRecordsOfRun(options_.dir, *options_.run, reporter)
                     : collection::ListRecords(options_.dir, reporter);
    if (!records) return false;
    const int64_t now = int64_t(time(nullptr)) * 1000000000;
    nodes_["/"] = ImplicitFolder(now);
    for (const Record& record : *records) {
      // A module without a recorded path has no place in the tree.
      if (record.path.empty()) continue;
      const bool folder = record.kind == Record::Kind::Folder;
      Node* node = Place(record.path, now);
      if (!node || (node->folder != folder && !node->children.empty())) {
        reporter.Fail(options_.dir, "records " + record.path + " both as a file and a folder: "
                                    "left out of the mount");
        continue;
      }
      node->folder = folder;
      node->other = record.kind == Record::Kind::OtherFile;
      node->size = record.size;
      node->mode = mode_t(record.mode.value_or(folder ? 0755 : 0644)) & 07555;
      node->mtimeNs = record.mtimeNs.value_or(now);
      node->hash = record.hash;
    }
    for (auto& [path, node] : nodes_) std::sort(node.children.begin(), node.children.end());
    return true;
  }

  const Node* Find(const char* path) const {
    auto node = nodes_.find(path);
    return node == nodes_.end() ? nullptr : &node->second;
  }

  // An open file's handle, or 0 when it cannot be read.
  uint64_t Open(const std::string& path, const Node& node) {
    Handle handle;
    if (node.other)
      handle.other = OpenOther(path, node);
    else
      handle.bytes = cache_.Get(path);
    if (!handle.bytes && !handle.other) return 0;
    std::lock_guard lock(handlesMutex_);
    handles_.emplace(++lastHandle_, std::move(handle));
    return lastHandle_;
  }
  Handle HandleOf(uint64_t handle) {
    std::lock_guard lock(handlesMutex_);
    auto found = handles_.find(handle);
    return found == handles_.end() ? Handle{} : found->second;
  }
  // Reads of an other file: how many bytes, or nothing (told once).
  std::optional<size_t> ReadOther(OpenedOther& other, uint64_t offset, char* buffer, size_t size) {
    FirstFailureSink sink(sink_, *other.failed);
    return other.file->ReadAt(offset, reinterpret_cast<std::byte*>(buffer), size, sink);
  }
  void Close(uint64_t handle) {
    std::lock_guard lock(handlesMutex_);
    handles_.erase(handle);
  }

 private:
  // The node of recordedPath, made with the folders on its way (those not
  // recorded read-only and of the mount's time); nothing when a file lies
  // on the way, or a name is empty, "." or "..".
  Node* Place(const std::string& recordedPath, int64_t now) {
    std::string path;
    Node* parent = &nodes_.at("/");
    for (size_t start = 0; start <= recordedPath.size();) {
      size_t end = std::min(recordedPath.find('/', start), recordedPath.size());
      const std::string name = recordedPath.substr(start, end - start);
      if (name.empty() || name == "." || name == ".." || !parent->folder) return nullptr;
      path += "/" + name;
      auto [slot, added] = nodes_.try_emplace(path, ImplicitFolder(now));
      if (added) parent->children.push_back(name);
      parent = &slot->second;
      start = end + 1;
    }
    return parent;
  }

  // The other file at the mount's path, opened for the handles open on it
  // at once and checked against the listing (as Rebuild checks a module);
  // nothing when it cannot be, told once: it is not opened again.
  std::shared_ptr<OpenedOther> OpenOther(const std::string& path, const Node& node) {
    std::lock_guard lock(othersMutex_);
    if (failedOthers_.count(path)) return nullptr;
    if (std::shared_ptr<OpenedOther> open = others_[path].lock()) return open;
    const std::string recordedPath = path.substr(1);
    auto opened = std::make_shared<OpenedOther>();
    opened->failed = &readFailed_[path];
    opened->file = reader_->OpenOther(recordedPath, sink_);
    if (opened->file && (opened->file->size() != node.size || opened->file->hash() != node.hash)) {
      sink_.Fail(recordedPath, "changed in " + options_.dir + " since it was mounted: not read");
      opened->file.reset();
    }
    if (!opened->file) {
      failedOthers_.insert(path);
      return nullptr;
    }
    others_[path] = opened;
    return opened;
  }

  // The bytes of the file at the mount's path, rebuilt and checked against
  // the listing (a pack of the folder since may have changed the file the
  // latest run records there); nothing, told, when they cannot be had.
  SharedBytes Rebuild(const std::string& path) {
    const std::string recordedPath = path.substr(1);
    auto bytes = std::make_shared<Bytes>();
    const auto consume = [&](const std::byte* data, size_t size) {
      bytes->insert(bytes->end(), data, data + size);
      return true;
    };
    if (!reader_->Read(recordedPath, consume, sink_)) return nullptr;
    const Node& node = nodes_.at(path);
    const collection::Hash128 hash = collection::HashBytes(*bytes);
    if (bytes->size() != node.size || std::memcmp(hash.data(), node.hash.data(), hash.size()) != 0) {
      sink_.Fail(recordedPath, "changed in " + options_.dir + " since it was mounted: not read");
      return nullptr;
    }
    return bytes;
  }

  const MountOptions& options_;
  std::unique_ptr<collection::RecordedReader> reader_;  // read by FUSE's threads at once
  LockedSink sink_;
  std::map<std::string, Node> nodes_;  // by path below the mount point, "/" the root
  ContentCache cache_;
  std::mutex othersMutex_;
  std::unordered_map<std::string, std::weak_ptr<OpenedOther>> others_;  // by path, while open
  std::unordered_set<std::string> failedOthers_;
  std::unordered_map<std::string, std::atomic<bool>> readFailed_;  // kept: never erased
  std::mutex handlesMutex_;
  std::unordered_map<uint64_t, Handle> handles_;
  uint64_t lastHandle_ = 0;
};

MountedFolder& Mounted() {
  return *static_cast<MountedFolder*>(fuse_get_context()->private_data);
}

void FillStat(const Node& node, struct stat& st) {
  st = {};
  st.st_mode = (node.folder ? S_IFDIR : S_IFREG) | node.mode;
  st.st_nlink = node.folder ? 2 : 1;
  st.st_uid = getuid();
  st.st_gid = getgid();
  st.st_size = off_t(node.size);
  st.st_blocks = blkcnt_t((node.size + 511) / 512);
  st.st_blksize = 4096;
  st.st_mtim = {time_t(node.mtimeNs / 1000000000), long(node.mtimeNs % 1000000000)};
  if (st.st_mtim.tv_nsec < 0) {
    st.st_mtim.tv_sec -= 1;
    st.st_mtim.tv_nsec += 1000000000;
  }
  st.st_atim = st.st_ctim = st.st_mtim;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  const Node* node = Mounted().Find(path);
  if (!node) return -ENOENT;
  FillStat(*node, *st);
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  const Node* node = Mounted().Find(path);
  if (!node) return -ENOENT;
  if (!node->folder) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const std::string& name : node->children)
    if (fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags{}) != 0) return -ENOMEM;
  return 0;
}

// The tree and the bytes shown never change while mounted, so the kernel
// may keep names, attributes and absent names for as long as it likes.
void* Init(fuse_conn_info*, fuse_config* config) {
  constexpr double kForever = 86400.0 * 365;
  config->entry_timeout = kForever;
  config->attr_timeout = kForever;
  config->negative_timeout = kForever;
  config->kernel_cache = 1;
  return fuse_get_context()->private_data;
}

int Open(const char* path, fuse_file_info* info) {
  if ((info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC)) return -EROFS;
  const Node* node = Mounted().Find(path);
  if (!node) return -ENOENT;
  if (node->folder) return -EISDIR;
  info->fh = Mounted().Open(path, *node);
  if (info->fh == 0) return -EIO;
  info->keep_cache = 1;  // the bytes never change while mounted
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  const Handle handle = Mounted().HandleOf(info->fh);
  if (offset < 0) return -EIO;
  if (handle.other) {
    std::optional<size_t> read = Mounted().ReadOther(*handle.other, uint64_t(offset), buffer, size);
    return read ? int(*read) : -EIO;
  }
  const SharedBytes& bytes = handle.bytes;
  if (!bytes) return -EIO;
  if (uint64_t(offset) >= bytes->size()) return 0;
  const size_t count = std::min<uint64_t>(size, bytes->size() - uint64_t(offset));
  std::memcpy(buffer, bytes->data() + offset, count);
  return int(count);
}

int Release(const char*, fuse_file_info* info) {
  Mounted().Close(info->fh);
  return 0;
}

// Everything that would change the tree.
int ReadOnly() { return -EROFS; }

fuse_operations Operations() {
  fuse_operations operations{};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = Open;
  operations.read = Read;
  operations.release = Release;
  operations.write = [](const char*, const char*, size_t, off_t, fuse_file_info*) { return ReadOnly(); };
  operations.create = [](const char*, mode_t, fuse_file_info*) { return ReadOnly(); };
  operations.mknod = [](const char*, mode_t, dev_t) { return ReadOnly(); };
  operations.mkdir = [](const char*, mode_t) { return ReadOnly(); };
  operations.unlink = [](const char*) { return ReadOnly(); };
  operations.rmdir = [](const char*) { return ReadOnly(); };
  operations.symlink = [](const char*, const char*) { return ReadOnly(); };
  operations.link = [](const char*, const char*) { return ReadOnly(); };
  operations.rename = [](const char*, const char*, unsigned) { return ReadOnly(); };
  operations.truncate = [](const char*, off_t, fuse_file_info*) { return ReadOnly(); };
  operations.chmod = [](const char*, mode_t, fuse_file_info*) { return ReadOnly(); };
  operations.chown = [](const char*, uid_t, gid_t, fuse_file_info*) { return ReadOnly(); };
  operations.utimens = [](const char*, const timespec*, fuse_file_info*) { return ReadOnly(); };
  operations.setxattr = [](const char*, const char*, const char*, size_t, int) { return ReadOnly(); };
  operations.removexattr = [](const char*, const char*) { return ReadOnly(); };
  return operations;
}

struct FuseArgs {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  ~FuseArgs() { fuse_opt_free_args(&args); }
};
using Fuse = std::unique_ptr<fuse, decltype(&fuse_destroy)>;

constexpr const char* kNoFuse =
    "FUSE is not available here (it needs /dev/fuse, and the right to mount: root, or "
    "fusermount3)";

}  // namespace

int RunMount(const MountOptions& given) {
  // The loop may run in another working folder (a daemon's is /).
  MountOptions options = given;
  std::error_code error;
  options.dir = std::filesystem::absolute(given.dir, error).string();
  options.mountpoint = std::filesystem::absolute(given.mountpoint, error).string();
  Reporter reporter("mount", Verbosity{.quiet = true});
  std::optional<int32_t> passwordSum = ReadPasswordSum(options.passwordFile, reporter);
  if (!passwordSum) return kExitUsage;
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    reporter.Fail("/dev/fuse", std::string(std::strerror(errno)) + ": " + kNoFuse);
    return kExitSomeFailed;
  }
  if (!std::filesystem::is_directory(options.mountpoint, error)) {
    reporter.Fail(given.mountpoint, "no folder to mount on");
    return kExitSomeFailed;
  }
  MountedFolder folder(options, *passwordSum, reporter);
  if (!folder.List(reporter)) return kExitSomeFailed;

  FuseArgs args;
  for (const char* arg : {"zpk", "-o", "ro,default_permissions,fsname=zpk,subtype=zpk"})
    if (fuse_opt_add_arg(&args.args, arg) != 0) return kExitSomeFailed;
  const fuse_operations operations = Operations();
  Fuse mounted(fuse_new(&args.args, &operations, sizeof operations, &folder), fuse_destroy);
  if (!mounted) {
    reporter.Fail(options.mountpoint, kNoFuse);
    return kExitSomeFailed;
  }
  if (fuse_mount(mounted.get(), options.mountpoint.c_str()) != 0) {
    reporter.Fail(options.mountpoint, std::string("cannot mount here: ") + kNoFuse);
    return kExitSomeFailed;
  }
  fuse_session* session = fuse_get_session(mounted.get());
  // SIGINT, SIGTERM and SIGHUP end the loop, and the mount is undone below.
  int status = kExitSomeFailed;
  if (fuse_set_signal_handlers(session) == 0) {
    // The loop gives the signal that ended it, or a negative error.
    if (fuse_daemonize(options.daemon ? 0 : 1) == 0)
      status = fuse_loop_mt(mounted.get(), 0) < 0 ? kExitSomeFailed : kExitOk;
    fuse_remove_signal_handlers(session);
  }
  fuse_unmount(mounted.get());
  return status;
}

}  // namespace zpk::cli
