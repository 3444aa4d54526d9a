/*
 * Builds whole-file replacement and recursive removal from the basic file calls, so both work the
 * same on each platform. Both stop at the first error, and RemoveAll may then leave a partly
 * emptied folder.
 */
#include "platform/fs.h"

#include "base/format.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::fs {

Error WriteFileAtomic(std::string_view target, std::string_view data, Access access) {
  uint8_t salt[4] = {};
  (void)sys::RandomBytes(salt);  // a fixed name still works, it is only less tidy
  // The temporary file sits beside the target because a rename cannot replace a file across file
  // systems.
  const std::string temporary = Sprintf("%s.%02x%02x%02x%02x.tmp", target, salt[0], salt[1], salt[2], salt[3]);
  if (Error err = WriteFile(temporary, data, access)) {
    (void)Remove(temporary);
    return err;
  }
  if (Error err = Rename(temporary, target)) {
    (void)Remove(temporary);
    return err;
  }
  return Error();
}

Error RemoveAll(std::string_view p) {
  Result<FileInfo> info = Lstat(p);
  if (!info) return Is(info.error(), kErrNotExist) ? Error() : info.error();
  if (info->is_directory && !info->is_link) {
    LV_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadDir(p));
    for (const std::string& name : names) LV_TRY(RemoveAll(path::Join({p, name})));
  }
  return Remove(p);
}

}  // namespace lv::fs
