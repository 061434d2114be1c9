// The files of a folder volume as a tree of names (internal to the
// preserve module): each entry keeps its own name and the index of its
// folder, never its full path, so memory grows with the number of entries
// and not with their depth or the length of their names.
//
// The tree is listed by descriptor (beneath::walk): folders are entered
// without following links, and a symbolic link is resolved only beneath
// the volume (beneath::stat_beneath) to tell whether it leads to a folder;
// nothing outside the volume is ever looked at.
//
// Not thread-safe; one per volume being preserved.

#ifndef KORVANE_PRESERVE_VOLUME_TREE_H_
#define KORVANE_PRESERVE_VOLUME_TREE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane {

class VolumeTree {
 public:
  // One listed entry. Node 0 is the volume folder itself.
  struct Node {
    std::string name;          // "" for the volume folder
    uint32_t parent = 0;       // index of the folder holding it
    uint32_t first_child = 0;  // children: [first_child, +child_count),
    uint32_t child_count = 0;  // in the order of their relative paths
    unsigned char type = 0;    // DT_* as listed (DT_LNK for any link)
  };

  // Lists the tree below the folder open at `root_fd` (borrowed), down to
  // beneath::kMaxTreeDepth. Every non-folder is a file entry, hidden ones
  // included, and so is a link unless it leads to a folder inside the
  // volume (such a link gives nothing). Never throws but std::bad_alloc.
  explicit VolumeTree(int root_fd);

  // Calls `fn` with each file entry's index in ascending byte order of its
  // relative path.
  void for_each_file(const std::function<void(uint32_t)>& fn) const;

  // The path of node `index` below the volume, "/"-separated, into `out`.
  void rel_path(uint32_t index, std::string* out) const;

  const Node& node(uint32_t index) const { return nodes_[index]; }
  // Folders below the depth bound, not entered, in walk order.
  const std::vector<uint32_t>& too_deep() const { return too_deep_; }
  // True when a folder was moved away during the listing (it stopped).
  bool moved() const { return moved_; }

 private:
  class Lister;

  std::vector<Node> nodes_;
  std::vector<uint32_t> too_deep_;
  bool moved_ = false;
};

}  // namespace korvane

#endif  // KORVANE_PRESERVE_VOLUME_TREE_H_
