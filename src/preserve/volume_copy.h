// Copying the files of one preserved volume into the log directory
// (internal to the preserve module; see volumes.h for the layouts).
//
// Copies are made by descriptor: the folder that takes a copy is made and
// opened below the volume's destination one component at a time, and the
// last one is kept open for the next file, so a folder a thousand levels
// deep costs no path string of that length. A file reached again through
// another hard link, or through a link inside the volume, is copied once:
// later names become hard links to that copy (or, past kMaxLinkedCopies
// copies held open, a failure line), so the log directory never holds the
// same bytes twice for one volume. A file that has one name but is the
// target of a link inside the volume counts as reached again too, whether
// the link comes before or after it. Paths in failure texts are shortened
// (preserve_fs::short_path).
//
// Not thread-safe; one per volume being preserved.

#ifndef KORVANE_PRESERVE_VOLUME_COPY_H_
#define KORVANE_PRESERVE_VOLUME_COPY_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "preserve/fsutil.h"
#include "preserve/volume_tree.h"

namespace korvane {

class VolumeCopier {
 public:
  // Receives each failure text, in entry order.
  using Report = std::function<void(const std::string&)>;

  // Files (device, inode) that copies must not replace.
  using FileIds = std::set<std::pair<dev_t, ino_t>>;

  // Copies held open to link later names to.
  static constexpr size_t kMaxLinkedCopies = 32;

  // Copies go below `base` (L/C or L/C/P), or with `flat` into `base`
  // (L) as `flat_prefix` (C_ or C_P_) followed by the relative path with
  // every "/" turned into "_". `local_path` is the volume as named in
  // failure texts. `report` and `kept` (may be null) are borrowed for the
  // copier's life; a name that holds one of the `kept` files is a failure.
  // Copies get the source's mode bits within kCopyFileMode and folders
  // made for them kCopyDirMode (see preserve/fsutil.h).
  VolumeCopier(std::string local_path, bool flat, std::string base,
               std::string flat_prefix, const Report& report,
               const FileIds* kept = nullptr);

  // Copies go below folder `rel` ("" for the folder itself) of the log
  // folder `log` (borrowed for the copier's life), made there without
  // following a link when missing, rather than at `base` by its path.
  void place_beneath(preserve_fs::LogFolder& log, std::string rel) {
    log_ = &log;
    base_rel_ = std::move(rel);
  }

  // Copies file entry `node` of `tree`, the tree of the folder volume open
  // at `volume_fd`.
  void copy_tree_file(int volume_fd, const VolumeTree& tree, uint32_t node);

  // Copies the single file `name` of the folder open at `dir_fd`.
  void copy_single(int dir_fd, const std::string& name);

  // Reports `why` for entry `node` of `tree` (a folder too deep, say).
  void report_entry(const VolumeTree& tree, uint32_t node,
                    const std::string& why) {
    tree_ = &tree;
    fail(node, why);
  }

 private:
  struct Target;  // where one copy goes

  void copy(const beneath::UniqueFd& src, const struct stat& st, uint32_t node,
            bool linked);
  void note_link_targets(int volume_fd, const VolumeTree& tree);
  void fail(uint32_t node, const std::string& why, bool inside = false);
  std::optional<std::string> open_base();
  std::optional<std::string> open_target(uint32_t node, Target* target);
  int step_into(int at, uint32_t node, bool make) const;
  int open_source_folder(int volume_fd, uint32_t node);
  std::optional<std::string> open_dest_folder(uint32_t node, int* fd);
  std::optional<std::string> write_copy(const beneath::UniqueFd& src,
                                        const struct stat& st, uint32_t node,
                                        const Target& target);
  std::optional<std::string> link_copy(int copy_fd, const Target& target,
                                       uint32_t node);
  void remember(const struct stat& st, const Target& target);
  bool is_kept(const Target& target) const;
  std::string rel_of(uint32_t node) const;
  std::string source_of(uint32_t node) const;
  std::string dest_of(uint32_t node) const;
  std::string flat_name(const std::string& rel) const;

  const std::string local_path_;
  const bool flat_;
  const std::string base_;
  const std::string flat_prefix_;
  const Report& report_;
  const FileIds* const kept_;
  const VolumeTree* tree_ = nullptr;       // of the folder volume being copied
  std::string single_name_;                // or the single file's name
  preserve_fs::LogFolder* log_ = nullptr;  // see place_beneath()
  std::string base_rel_;
  beneath::UniqueFd base_fd_;  // opened when the first copy comes
  // The folders of the last copy, kept open for the next one: the walk
  // mostly stays in a folder or steps one level down.
  beneath::UniqueFd source_fd_;
  uint32_t source_node_ = UINT32_MAX;
  beneath::UniqueFd dest_fd_;
  uint32_t dest_node_ = UINT32_MAX;
  // Files copied that another name may reach again: their copy, open
  // (O_PATH), or -1 once kMaxLinkedCopies are held.
  std::map<std::pair<dev_t, ino_t>, int> copied_;
  // The files the links of `targets_of_` lead to, inside the volume.
  FileIds link_targets_;
  const VolumeTree* targets_of_ = nullptr;
  std::vector<beneath::UniqueFd> held_;
  std::string buffer_;  // for file data, made with the first copy
};

}  // namespace korvane

#endif  // KORVANE_PRESERVE_VOLUME_COPY_H_
