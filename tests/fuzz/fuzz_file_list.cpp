// The update manifest as the update run reads it: a manifest that is accepted names only paths
// confined to the client folder, and so do the cached package paths made from it; and the
// streamed reading accepts exactly what the property-tree reading accepts, with the same list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "delivery/update/FileList.h"
#include "foundation/core/Exception.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/TreeFileList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<FileList> tree = TreeFileList::ReadFileListThroughTree(text);
    FileList list;
    try {
        list = ReadFileList(text);
    } catch (const Vel::Exception&) {
        if (tree) FuzzSupport::Broken("refused a manifest the tree reading accepts");
        return 0;
    }
    if (!tree) FuzzSupport::Broken("accepted a manifest the tree reading refuses");
    if (!TreeFileList::SameList(list, *tree)) FuzzSupport::Broken("read another list than the tree reading");
    if (list.version.ToUInt64() == 0) FuzzSupport::Broken("accepted manifest has version 0.0.0.0");
    for (const FileListEntry& entry : list.files) {
        if (!IsSafeRelativePath(entry.path)) FuzzSupport::Broken("accepted an unsafe entry path");
        if (!IsSafeRelativePath(GetCachedZipPath(entry))) FuzzSupport::Broken("unsafe cached package path");
        (void)GetDisplayName(entry);
    }
    (void)GetTotalZipSize(list);
    (void)GetSelectedSize(list);
    return 0;
}
