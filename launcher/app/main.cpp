#include "delivery/content/DownloadQueue.h"
#include "foundation/runtime/FreeMemory.h"
#include "launcher/app/TrailstarterApp.h"
#include "launcher/web/WebBrowser.h"

int main(int argc, char** argv) {
    // Before any thread: the download threads' bodies otherwise spread over many arenas.
    Vel::ContentDownload::LimitAllocatorArenas();
    // And a thread arena's free memory goes back as it is freed, whatever was freed before.
    Vel::FixHeapThresholds();
    Vel::UseWebEngineBrowser();
    return Vel::RunTrailstarter(argc, argv);
}
