#pragma once
// One planet file on its way through the download queue, and the queue types.
//
// Contract:
// - A DownloadItem is a plain value: copies share the descriptor, the job, the fetched bytes
//   and the errors. Queuing copies it without its data and errors.
// - DescriptorRef keeps the descriptor map it points into alive; FindDescriptorRef gives null
//   for a name the map does not hold.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "delivery/descriptors/FileDescriptors.h"
#include "delivery/jobs/ThreadJob.h"
#include "foundation/core/Exception.h"
#include "foundation/data/MemoryStream.h"

namespace Vel::ContentDownload {

// Queue types: the content download uses kTypeContent.
enum Type : std::uint32_t { kTypeUrgent = 0, kTypeContent = 1 };
inline constexpr std::uint32_t kTypeCount = 2;

// One entry of the descriptor map; keeps the map it belongs to alive.
using DescriptorRef = std::shared_ptr<const FileDescriptorMap::value_type>;
// The entry of name in map, or null.
DescriptorRef FindDescriptorRef(const std::shared_ptr<const FileDescriptorMap>& map, const std::string& name);

struct DownloadItem {
    // A copy exists in archivePath but differs: try rebuilding it from there first.
    bool replace = false;
    // The archive holding the copy and taking the file; empty: chosen for a new file.
    std::string archivePath;
    DescriptorRef descriptor;
    // Asked once when queued; empty counts as 0. Higher comes first.
    std::function<float()> priority;
    // true when written; false when the item finally failed (types other than 1).
    std::function<void(bool)> completion;
    std::uint32_t type = kTypeContent;
    std::shared_ptr<ThreadJob> job;
    std::shared_ptr<VelMemoryStream> data;
    std::shared_ptr<NetworkException> error;
    // Any other failure that took the item from its download thread (a missing descriptor, an
    // allocation): the writer hands it to the type's job like a file it could not write.
    std::exception_ptr lostTo;
    // With an error: the failure policy's generation when the fetch failed (FailurePolicy::
    // LeaveForError), which tells a failure from before the last pulse from a new one.
    std::uint64_t failureGeneration = 0;
};

// The item's stored size (0 without a descriptor).
std::uint64_t StoredSizeOf(const DownloadItem& item);
// Calls the item's completion; nothing it throws goes further.
void Complete(const DownloadItem& item, bool written) noexcept;

}  // namespace Vel::ContentDownload
