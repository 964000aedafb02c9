/*
 * Runs the tools sheet page that lists planet content packages. The player ticks which ones
 * download in the background and in what order, and the page fills in each package's size one
 * query at a time. Ticked rows hold positive priorities and unticked rows hold 0. After every
 * change rows_ is sorted with ComparePackages, and ShowRows copies it onto the tree items by
 * position. Size answers may come from any thread and are routed through a mutex-guarded registry:
 * each answer carries the generation of the fill that asked, and it is dropped unless this page is
 * still registered with that generation. Apply stores the ticked ids and starts a download worker,
 * except while content is being moved.
 */
#include "launcher/toolsheet/DynamicContentDlg.h"

#include "delivery/content/PlanetList.h"
#include "delivery/workers/WorkerRunner.h"
#include "delivery/workers/Workers.h"
#include "foundation/core/Exception.h"
#include "foundation/text/LocalizedStrings.h"
#include "foundation/threads/Mutex.h"
#include "foundation/core/StringUtils.h"
#include "launcher/controls/SlotGuard.h"
#include "platform/Prompt.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace Vel {
namespace {

QString Text(unsigned id) { return QString::fromStdString(LoadLocalizedString(id)); }

// These are the tree column indices; check state lives in the name column.
enum Column { kName = 0, kStatus = 1, kToDownload = 2 };

// The page that currently shows the list, or none, and the generation of its rows. Never
// destroyed, so an answer that comes while the process ends still finds a working lock.
struct PageRegistry {
    // page and receiver are the registered page and its anchor. generation is that page's current
    // fill, with 0 meaning none, and lastGeneration hands out unique fill numbers.
    VelMutex mutex{"DynamicContentDlg"};
    DynamicContentDlg* page = nullptr;
    QObject* receiver = nullptr;
    std::uint64_t generation = 0;
    std::uint64_t lastGeneration = 0;
};

PageRegistry& Registry() {
    static PageRegistry* registry = new PageRegistry;
    return *registry;
}

}  // namespace

bool ComparePackages(const PackageData& a, const PackageData& b) {
    // Higher priority comes first. Ties, such as all unticked rows at 0, are ordered by name
    // ascending.
    if (a.priority != b.priority) return a.priority > b.priority;
    // std::string compares its bytes as unsigned char.
    return a.displayName.compare(b.displayName) < 0;
}

unsigned PresentPercent(std::uint64_t total, std::uint64_t needed) {
    if (total == 0) return 0;
    // needed is clamped to total, so present never underflows.
    const std::uint64_t present = total - std::min(needed, total);
    // The 128-bit product keeps present * 100 from overflowing; the result truncates. For example,
    // total 200 and needed 50 give 75, and needed 300 gives 0.
    return static_cast<unsigned>(static_cast<unsigned __int128>(present) * 100 / total);
}

// The anchor is a bare QObject that serves only as the target of queued size answers.
DynamicContentDlg::DynamicContentDlg(IPlanetSizeQuery& sizes) : sizes_(sizes), anchor_(std::make_unique<QObject>()) {}

DynamicContentDlg::~DynamicContentDlg() {
    // After this no answer is queued to the anchor; those already queued go with it.
    Unregister();
}

QWidget* DynamicContentDlg::Widget() {
    if (!widget_) {
        widget_ = std::make_unique<QWidget>();
        widget_->setObjectName("IDD_DYNAMIC_CONTENT");
        InitPage();  // the controls exist before the page shows, so the sheet is sized for them
    }
    return widget_.get();
}

void DynamicContentDlg::InitPage() {
    initialised_ = true;
    QWidget* page = widget_.get();
    auto* layout = new QVBoxLayout(page);

    description_ = new QLabel(page);
    description_->setObjectName("IDC_DESCRIPTION");
    description_->setWordWrap(true);
    layout->addWidget(description_);

    list_ = new QTreeWidget(page);
    list_->setObjectName("IDC_PLANET_LIST");
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSortingEnabled(false);  // the page keeps its own order
    list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Status"), QStringLiteral("To download")});
    // Wide enough for the three columns (300, 50 and 100 pixels) with the frame and a scroll bar,
    // so the sheet grows to show them when this page first shows.
    list_->setMinimumWidth(300 + 50 + 100 + 2 * list_->frameWidth() +
                           list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4);
    layout->addWidget(list_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    prioritize_ = new QPushButton(QStringLiteral("Prioritize"), page);
    prioritize_->setObjectName("IDC_PRIORITIZE");
    deprioritize_ = new QPushButton(QStringLiteral("Deprioritize"), page);
    deprioritize_->setObjectName("IDC_DEPRIORITIZE");
    buttons->addWidget(prioritize_);
    buttons->addWidget(deprioritize_);
    layout->addLayout(buttons);

    description_->setText(Text(158));

    // User toggles reach OnItemChanged, while ShowRows and RefreshPlanetList block signals for
    // their own changes.
    QObject::connect(list_, &QTreeWidget::itemChanged, page, [this](QTreeWidgetItem* item, int) {
        GuardSlot("planet data page: tick", [&] { OnItemChanged(item); });
    });
    QObject::connect(list_, &QTreeWidget::itemSelectionChanged, page,
                     [this] { GuardSlot("planet data page: selection", [&] { UpdatePriorityButtons(); }); });
    QObject::connect(prioritize_, &QPushButton::clicked, page,
                     [this] { GuardSlot("planet data page: up", [&] { Prioritize(); }); });
    QObject::connect(deprioritize_, &QPushButton::clicked, page,
                     [this] { GuardSlot("planet data page: down", [&] { Deprioritize(); }); });
}

void DynamicContentDlg::Activate() {
    Widget();  // builds the controls once
    // Registering first lets RefreshPlanetList copy its new generation into the registry.
    Register();
    // While content is moved, the list is neither refreshed nor usable and keeps its earlier rows.
    if (GetCurrentWorkerType() == kMoveContentWorker) {
        description_->setText(Text(1261));
        list_->setEnabled(false);
    } else {
        RefreshPlanetList();
        description_->setText(Text(158));
        list_->setEnabled(true);
    }
    // No row is selected yet, so neither move is possible.
    prioritize_->setEnabled(false);
    deprioritize_->setEnabled(false);
}

bool DynamicContentDlg::Apply() {
    try {
        return ApplyDownloadList(true);
    } catch (const Exception&) {
        Platform::ShowPrompt(LoadLocalizedString(kSettingsNotSavedTextId), Platform::PromptButtons::Ok,
                             Platform::PromptIcon::Error);
        return false;
    }
}

void DynamicContentDlg::SheetEnded(bool) { Unregister(); }

bool DynamicContentDlg::ApplyDownloadList(bool apply) {
    // The page unregisters in every case, so later size answers are dropped.
    const bool save = apply && GetCurrentWorkerType() != kMoveContentWorker;
    if (save) SaveDownloadList();
    Unregister();
    if (!save) return true;
    try {
        // A worker that fails to start is ignored, and Apply still answers true.
        RunWorker(std::make_shared<DownloadDynamicContentWorker>(0, false));
    } catch (const Exception&) {
        // The list is stored; the download follows it when it next starts.
    }
    return true;
}

// rows_ is sorted by descending priority, so ids are stored highest first and unticked rows are
// skipped.
bool DynamicContentDlg::SaveDownloadList() {
    std::vector<std::uint16_t> ids;
    for (const Row& row : rows_)
        if (row.data.priority > 0) ids.push_back(row.data.planetId);
    SaveBackgroundDownloadList(ids);
    return true;
}

void DynamicContentDlg::Register() {
    PageRegistry& registry = Registry();
    VelMutex::ScopedLock lock(registry.mutex);
    // A newer page replaces any other; the replaced page's Unregister then leaves the registry
    // alone.
    registry.page = this;
    registry.receiver = anchor_.get();
    registry.generation = generation_;
}

void DynamicContentDlg::Unregister() {
    PageRegistry& registry = Registry();
    VelMutex::ScopedLock lock(registry.mutex);
    if (registry.page != this) return;
    registry.page = nullptr;
    registry.receiver = nullptr;
    registry.generation = 0;
}

bool DynamicContentDlg::IsRegistered(std::uint64_t generation) const {
    PageRegistry& registry = Registry();
    VelMutex::ScopedLock lock(registry.mutex);
    return registry.page == this && registry.generation == generation;
}

void DynamicContentDlg::RefreshPlanetList() {
    Widget();  // builds the controls once
    {
        PageRegistry& registry = Registry();
        VelMutex::ScopedLock lock(registry.mutex);
        // Every refill gets a fresh number, so answers still pending from the previous fill fail
        // both generation checks.
        generation_ = ++registry.lastGeneration;
        if (registry.page == this) registry.generation = generation_;
    }
    // Status and size texts are discarded, and every row is queried again.
    rows_.clear();

    const std::vector<std::uint16_t> ordered = LoadBackgroundDownloadList();
    const std::vector<std::uint16_t> planets = GetPlanetIds(false);
    int key = 0;
    for (std::uint16_t id : planets) {
        Row row;
        // Keys run 1..n and identify a row across re-sorts; 0 is kept for "no mark" in
        // SortAndShow.
        row.key = ++key;
        row.data.displayName = GetPlanetDisplayName(id);
        row.data.planetId = id;
        const auto found = std::find(ordered.begin(), ordered.end(), id);
        if (found != ordered.end())
            row.data.priority = static_cast<int>(ordered.size()) - static_cast<int>(found - ordered.begin()) + 1;
        rows_.push_back(std::move(row));
    }

    {
        // Items start blank; SortAndShow fills them through ShowRows.
        const QSignalBlocker block(list_);
        list_->clear();
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            auto* item = new QTreeWidgetItem(list_);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        }
    }
    list_->setColumnWidth(kName, 300);
    list_->setColumnWidth(kStatus, 50);
    list_->setColumnWidth(kToDownload, 100);
    SortAndShow(0);
    // This starts the size chain; each handled answer asks for the next row.
    QueryNextPackageSize();
}

void DynamicContentDlg::QueryNextPackageSize() {
    // The next row is the first unasked one in the current sorted order.
    const auto next = std::find_if(rows_.begin(), rows_.end(), [](const Row& row) { return !row.data.sizeQueried; });
    if (next == rows_.end()) return;
    // Marked before asking, so each row is asked at most once per fill.
    next->data.sizeQueried = true;
    const std::uint64_t generation = generation_;
    const int key = next->key;
    // Only the generation and key are captured, since rows may be re-sorted or the page gone by
    // the time the answer comes.
    sizes_.Query(next->data.planetId, [generation, key](bool ok, std::uint64_t total, std::uint64_t needed) {
        PageRegistry& registry = Registry();
        VelMutex::ScopedLock lock(registry.mutex);
        if (registry.page == nullptr || registry.generation != generation) return;  // closed or refilled
        // Queued under the lock: the page unregisters (under it) before its anchor goes, and
        // Qt drops what is still queued for an anchor that has gone.
        DynamicContentDlg* page = registry.page;
        QMetaObject::invokeMethod(
            registry.receiver,
            [page, generation, key, ok, total, needed] {
                GuardSlot("planet data page: package size",
                          [&] { page->OnPackageSizeKnown(generation, key, ok, total, needed); });
            },
            Qt::QueuedConnection);
    });
}

void DynamicContentDlg::OnPackageSizeKnown(std::uint64_t generation, int key, bool ok, std::uint64_t total,
                                           std::uint64_t needed) {
    // The page's own generation and the registry's must both match the answer's.
    if (generation != generation_ || !IsRegistered(generation)) return;
    const auto row = std::find_if(rows_.begin(), rows_.end(), [key](const Row& r) { return r.key == key; });
    if (row == rows_.end()) return;
    if (ok) {
        // For example, total 200 and needed 50 show "75%" and the formatted size of 50 bytes.
        row->status = std::to_string(PresentPercent(total, needed)) + "%";
        row->toDownload = FormatByteSize(needed);
    } else {
        // On failure the download column keeps its earlier text, which is empty after a fill.
        row->status = "Invalid package";
    }
    ShowRows();
    // A failed answer also moves the chain on.
    QueryNextPackageSize();
}

void DynamicContentDlg::OnItemChanged(QTreeWidgetItem* item) {
    const int index = list_->indexOfTopLevelItem(item);
    if (index < 0 || index >= static_cast<int>(rows_.size())) return;
    Row& row = rows_[static_cast<std::size_t>(index)];
    const bool ticked = item->checkState(kName) == Qt::Checked;
    // This ignores notifications where the tick already matches the row, such as text changes in
    // other columns.
    if (ticked == (row.data.priority > 0)) return;
    if (ticked) {
        int highest = 0;
        for (const Row& r : rows_) highest = std::max(highest, r.data.priority);
        // A new tick gets the top priority, so sorting puts it first.
        row.data.priority = highest + 1;
    } else {
        row.data.priority = 0;
    }
    SortAndShow(row.key);
}

// -1 moves the row one place up, toward higher priority.
void DynamicContentDlg::Prioritize() { MovePriority(-1); }

void DynamicContentDlg::Deprioritize() { MovePriority(+1); }

void DynamicContentDlg::MovePriority(int step) {
    if (!initialised_) return;
    QTreeWidgetItem* mark = list_->currentItem();
    const int index = mark != nullptr ? list_->indexOfTopLevelItem(mark) : -1;
    const int other = index + step;
    // This needs a current item with a neighbour in range in that direction.
    if (index < 0 || other < 0 || other >= static_cast<int>(rows_.size())) return;
    Row& row = rows_[static_cast<std::size_t>(index)];
    Row& neighbour = rows_[static_cast<std::size_t>(other)];
    // Only ticked rows change places: an unticked row must not take a priority.
    if (row.data.priority < 1 || neighbour.data.priority < 1) return;
    // Sorting after the swap moves the rows. For example, priorities 5 and 4 at rows 0 and 1:
    // moving row 0 down gives it 4, and it lands at row 1.
    std::swap(row.data.priority, neighbour.data.priority);
    SortAndShow(row.key);
}

void DynamicContentDlg::SortAndShow(int markKey) {
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const Row& a, const Row& b) { return ComparePackages(a.data, b.data); });
    ShowRows();
    if (markKey == 0) return;
    const auto mark = std::find_if(rows_.begin(), rows_.end(), [markKey](const Row& r) { return r.key == markKey; });
    if (mark == rows_.end()) return;
    QTreeWidgetItem* item = list_->topLevelItem(static_cast<int>(mark - rows_.begin()));
    list_->setCurrentItem(item);
    item->setSelected(true);
    UpdatePriorityButtons();
    list_->scrollToItem(item);
}

void DynamicContentDlg::ShowRows() {
    // Blocking signals keeps setCheckState from re-entering OnItemChanged.
    const QSignalBlocker block(list_);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(static_cast<int>(i));
        // This skips rows that have no tree item.
        if (item == nullptr) continue;
        const Row& row = rows_[i];
        item->setText(kName, QString::fromStdString(row.data.displayName));
        item->setText(kStatus, QString::fromStdString(row.status));
        item->setText(kToDownload, QString::fromStdString(row.toDownload));
        item->setCheckState(kName, row.data.priority > 0 ? Qt::Checked : Qt::Unchecked);
    }
}

int DynamicContentDlg::SelectedIndex() const {
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    // This reads the selection, whereas MovePriority reads the current item.
    return selected.isEmpty() ? -1 : list_->indexOfTopLevelItem(selected.front());
}

void DynamicContentDlg::UpdatePriorityButtons() {
    const int index = SelectedIndex();
    const int count = static_cast<int>(rows_.size());
    // No selection, or an unticked row, disables both buttons.
    if (index < 0 || index >= count || rows_[static_cast<std::size_t>(index)].data.priority < 1) {
        prioritize_->setEnabled(false);
        deprioritize_->setEnabled(false);
        return;
    }
    // Ticked rows sort above unticked ones, so up needs only a row above. Down needs a ticked row
    // below, matching the check in MovePriority.
    prioritize_->setEnabled(index > 0);
    deprioritize_->setEnabled(index + 1 < count && rows_[static_cast<std::size_t>(index) + 1].data.priority > 0);
}

// The copy is in display order.
std::vector<PackageData> DynamicContentDlg::Rows() const {
    std::vector<PackageData> rows;
    rows.reserve(rows_.size());
    for (const Row& row : rows_) rows.push_back(row.data);
    return rows;
}

}  // namespace Vel
