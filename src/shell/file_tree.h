// A read-only tree of files held in memory: the page, carried inside the
// executable, is one. Paths are relative and slash-separated
// ("frontend/dist/app.js"); "." names the root.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandemoor {

// One file compiled into the executable.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};

// Every file compiled into this executable (generated at build time from
// the page folder; may be empty).
std::span<const EmbeddedFile> EmbeddedFiles();

// A valid tree path: unrooted, slash-separated, with no empty, "." or ".."
// element; "." alone is the root.
bool ValidTreePath(std::string_view path);

class FileTree {
 public:
  FileTree();  // empty; its root exists and lists nothing
  // The data must outlive the tree (embedded bytes, or test literals).
  explicit FileTree(const std::map<std::string, std::string_view>& files);
  explicit FileTree(std::span<const EmbeddedFile> files);

  // The tree of everything carried in this executable.
  static FileTree Embedded();

  // The sub-tree rooted at `dir`. Fails only for an invalid path; a
  // folder that does not exist gives a tree whose root cannot be listed.
  Result<FileTree> Sub(std::string_view dir) const;

  // Names of the entries (files and folders) directly inside `dir`, sorted.
  Result<std::vector<std::string>> ReadDir(std::string_view dir) const;

  // The file's bytes, or nullptr when no file has that path.
  const std::string_view* Find(std::string_view path) const;

  size_t Size() const { return files_->size(); }

 private:
  using Files = std::map<std::string, std::string_view, std::less<>>;
  explicit FileTree(std::shared_ptr<const Files> files, bool rootExists)
      : files_(std::move(files)), rootExists_(rootExists) {}
  std::shared_ptr<const Files> files_;
  bool rootExists_ = true;
};

}  // namespace tandemoor
