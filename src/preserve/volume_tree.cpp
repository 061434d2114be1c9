#include "preserve/volume_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/beneath.h"

namespace korvane {
namespace {

using Node = VolumeTree::Node;

// Byte `i` of the entry's sort key: its name, and "/" after a folder's, so
// that siblings sort as the relative paths below them do. -1 past the end.
int key_at(const Node& node, size_t i) {
  if (i < node.name.size()) return static_cast<unsigned char>(node.name[i]);
  return i == node.name.size() && node.type == DT_DIR ? '/' : -1;
}

bool key_less(const Node& a, const Node& b) {
  const size_t common = std::min(a.name.size(), b.name.size());
  const int order = std::string_view(a.name).substr(0, common).compare(
      std::string_view(b.name).substr(0, common));
  if (order != 0) return order < 0;
  for (size_t i = common;; ++i) {
    const int x = key_at(a, i);
    const int y = key_at(b, i);
    if (x != y || x < 0) return x < y;
  }
}

}  // namespace

// Builds the nodes as the walk visits folders. The walk enters the folders
// a visit names, in order, and for each either visits it (and later leaves
// it), leaves it unvisited (it could not be opened or listed) or reports it
// too deep; each frame counts which of its folders is being walked.
class VolumeTree::Lister : public beneath::Visitor {
 public:
  Lister(VolumeTree* tree, int root_fd) : tree_(tree), root_fd_(root_fd) {}

  void visit(int, const std::string& rel, std::vector<beneath::Listed>& listed,
             std::vector<std::string>& enter) override {
    const uint32_t folder =
        stack_.empty() ? 0 : stack_.back().entered[stack_.back().next];
    std::vector<Node> children;
    for (beneath::Listed& entry : listed) {
      if (entry.type == DT_LNK && leads_to_folder(rel, entry.name)) continue;
      children.push_back({std::move(entry.name), folder, 0, 0, entry.type});
    }
    std::sort(children.begin(), children.end(), key_less);
    std::vector<Node>& nodes = tree_->nodes_;
    nodes[folder].first_child = static_cast<uint32_t>(nodes.size());
    nodes[folder].child_count = static_cast<uint32_t>(children.size());
    Frame frame;
    for (Node& child : children) {
      if (child.type == DT_DIR) {
        frame.entered.push_back(static_cast<uint32_t>(nodes.size()));
        enter.push_back(child.name);
      }
      nodes.push_back(std::move(child));
    }
    stack_.push_back(std::move(frame));
  }

  void leave(int, const std::string&) override {
    Frame& top = stack_.back();
    if (top.next < top.entered.size()) {  // not visited: nothing below it
      ++top.next;
      return;
    }
    stack_.pop_back();
    if (!stack_.empty()) ++stack_.back().next;
  }

  void too_deep(const std::string&) override {
    Frame& top = stack_.back();
    tree_->too_deep_.push_back(top.entered[top.next++]);
  }

 private:
  struct Frame {
    std::vector<uint32_t> entered;  // folder nodes the walk will enter
    size_t next = 0;                // the one being walked
  };

  // Resolved beneath the volume only: a link leading out is no folder.
  bool leads_to_folder(const std::string& rel, const std::string& name) const {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const auto st = beneath::stat_beneath(root_fd_, path);
    return st.ok() && S_ISDIR(st.value().st_mode);
  }

  VolumeTree* tree_;
  int root_fd_;
  std::vector<Frame> stack_;
};

VolumeTree::VolumeTree(int root_fd) {
  nodes_.push_back({"", 0, 0, 0, DT_DIR});
  Lister lister(this, root_fd);
  moved_ = beneath::walk(root_fd, lister, beneath::kMaxTreeDepth) ==
           beneath::WalkEnd::kMoved;
}

void VolumeTree::for_each_file(const std::function<void(uint32_t)>& fn) const {
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0, 0}};  // folder, next
  while (!stack.empty()) {
    auto& [folder, next] = stack.back();
    const Node& dir = nodes_[folder];
    if (next == dir.child_count) {
      stack.pop_back();
      continue;
    }
    const uint32_t child = dir.first_child + next++;
    if (nodes_[child].type == DT_DIR) {
      stack.emplace_back(child, 0);
    } else {
      fn(child);
    }
  }
}

void VolumeTree::rel_path(uint32_t index, std::string* out) const {
  std::vector<uint32_t> chain;
  for (uint32_t at = index; at != 0; at = nodes_[at].parent) {
    chain.push_back(at);
  }
  out->clear();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out->empty()) out->push_back('/');
    out->append(nodes_[*it].name);
  }
}

}  // namespace korvane
