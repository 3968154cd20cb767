/*
 * Presents a flat, sorted map of full paths to bytes as a tree: folders are not stored but
 * inferred from the paths that begin with them. The constructors fill the map once and then hold
 * it as const, so copies of a tree share it. A sub-tree is a new map with shortened keys over the
 * same bytes. Cutting a sub-tree and listing a folder both walk the run of keys that share a
 * prefix.
 */
#include "shell/file_tree.h"

#include "base/text.h"

namespace tandemoor {

bool ValidTreePath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view elem =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, trailing or doubled slash shows up here as an empty element: "a/" yields "a",
    // then "", and is refused.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (elem.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

FileTree::FileTree() : files_(std::make_shared<Files>()) {}

FileTree::FileTree(const std::map<std::string, std::string_view>& files) {
  auto f = std::make_shared<Files>();
  for (const auto& [path, data] : files) {
    if (ValidTreePath(path) && path != ".") f->emplace(path, data);
  }
  files_ = std::move(f);
}

FileTree::FileTree(std::span<const EmbeddedFile> files) {
  auto f = std::make_shared<Files>();
  for (const auto& e : files) {
    std::string path = e.path;
    // Entries with an invalid path are dropped without an error; of two with the same path,
    // emplace keeps the first.
    if (ValidTreePath(path) && path != ".")
      f->emplace(std::move(path), std::string_view(reinterpret_cast<const char*>(e.data), e.size));
  }
  files_ = std::move(f);
}

FileTree FileTree::Embedded() { return FileTree(EmbeddedFiles()); }

Result<FileTree> FileTree::Sub(std::string_view dir) const {
  if (!ValidTreePath(dir)) return Fail(Strf("sub %s: invalid name", Quote(dir).c_str()));
  if (dir == ".") return *this;
  std::string prefix(dir);
  // The slash keeps siblings out: "a/" matches "a/x" but not "ab/x".
  prefix += '/';
  auto f = std::make_shared<Files>();
  for (auto it = files_->lower_bound(prefix); it != files_->end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    f->emplace(it->first.substr(prefix.size()), it->second);
  }
  bool exists = rootExists_ && !f->empty();
  return FileTree(std::move(f), exists);
}

Result<std::vector<std::string>> FileTree::ReadDir(std::string_view dir) const {
  auto notFound = [&] {
    return Fail(Strf("open %s: file does not exist", std::string(dir).c_str()));
  };
  if (!ValidTreePath(dir)) return Fail(Strf("open %s: invalid argument", std::string(dir).c_str()));
  if (!rootExists_) return notFound();
  std::string prefix;
  if (dir != ".") {
    if (files_->contains(dir)) return Fail(Strf("readdir %s: not a directory", std::string(dir).c_str()));
    prefix = std::string(dir) + "/";
  }
  std::set<std::string> names;
  for (auto it = files_->lower_bound(prefix); it != files_->end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    // "js/app.js" gives "js", a name without a slash is kept whole, and the set folds repeats into
    // one.
    names.emplace(rest.substr(0, rest.find('/')));
  }
  if (names.empty() && dir != ".") return notFound();
  return std::vector<std::string>(names.begin(), names.end());
}

const std::string_view* FileTree::Find(std::string_view path) const {
  auto it = files_->find(path);
  return it == files_->end() ? nullptr : &it->second;
}

}  // namespace tandemoor
