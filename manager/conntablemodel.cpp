/*
 * Presents a TVLConnTable as a read-only Qt grid, with FOrder mapping each display row to a file
 * index sorted by ConnectionID. FState, FCur and FBuf act as a record cursor: Shown substitutes
 * FBuf for the current row while editing or inserting, and an Insert adds one extra row after the
 * posted ones. Post hands the buffer to the table, sorts again and finds the current row again by
 * its file index. The methods that change rows wrap the change in Qt's begin/end reset, insert or
 * remove calls. They emit CurrentChanged after any change to the current row, so views can rebuild
 * their editors.
 */
#include "manager/conntablemodel.h"

#include <algorithm>
#include <numeric>

#include "common/error.h"

namespace velmora {

TVLConnTableModel::TVLConnTableModel(QObject* AParent) : QAbstractTableModel(AParent) {}

bool TVLConnTableModel::Load(const std::filesystem::path& AFileName) {
  beginResetModel();
  FTable.Load(AFileName);
  // Resort runs even after a failed load; rowCount hides the rows through the state alone.
  FState = FTable.LoadFailed() ? TState::Closed : TState::Browse;
  Resort();
  FCur = FOrder.empty() ? -1 : 0;
  endResetModel();
  emit CurrentChanged();
  return !FTable.LoadFailed();
}

void TVLConnTableModel::Close() {
  // The table and FOrder are kept; only the state hides them, and any pending buffer is dropped
  // without being posted.
  beginResetModel();
  FState = TState::Closed;
  FCur = -1;
  endResetModel();
  emit CurrentChanged();
}

void TVLConnTableModel::Save(const std::filesystem::path& AFileName) {
  // If Post raises an exception, nothing is written.
  Post();
  FTable.Save(AFileName);
}

void TVLConnTableModel::Resort() {
  FOrder.resize(FTable.Rows().size());
  std::iota(FOrder.begin(), FOrder.end(), std::size_t{0});
  const auto& rows = FTable.Rows();
  // A stable sort keeps file order among equal IDs: file IDs "b", "a", "b" give FOrder {1, 0, 2}.
  std::stable_sort(FOrder.begin(), FOrder.end(), [&rows](std::size_t a, std::size_t b) {
    return rows[a].ConnectionID < rows[b].ConnectionID;
  });
}

int TVLConnTableModel::rowCount(const QModelIndex& AParent) const {
  if (AParent.isValid() || FState == TState::Closed) return 0;
  // The extra row during an Insert is the unposted buffer, at display row FOrder.size().
  return static_cast<int>(FOrder.size()) + (FState == TState::Insert ? 1 : 0);
}

int TVLConnTableModel::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : ColumnCount;
}

const TVLDBParam& TVLConnTableModel::RowAt(int ARow) const {
  return FTable.Rows()[FOrder.at(static_cast<std::size_t>(ARow))];
}

const TVLDBParam& TVLConnTableModel::Shown(int ARow) const {
  // Only the current row shows the buffer; in Browse the stored row is shown.
  if (ARow == FCur && (FState == TState::Edit || FState == TState::Insert)) return FBuf;
  return RowAt(ARow);
}

TVLDBParam TVLConnTableModel::Current() const {
  if (FCur < 0) return {};
  return Shown(FCur);
}

QVariant TVLConnTableModel::data(const QModelIndex& AIndex, int ARole) const {
  // The check against rowCount also blanks every cell while the table is closed.
  if (!AIndex.isValid() || AIndex.row() >= rowCount()) return {};
  if (ARole != Qt::DisplayRole && ARole != Qt::EditRole) return {};
  const TVLDBParam& r = Shown(AIndex.row());
  auto text = [](const std::string& s) { return QString::fromStdString(s); };
  switch (AIndex.column()) {
    case ColConnID:
      return text(r.ConnectionID);
    case ColProvider:
      return text(r.ProviderName);
    case ColServer:
      return text(r.Server);
    case ColPort:
      return r.Port;
    case ColDatabase:
      return text(r.Database);
    case ColUser:
      return text(r.UserName);
    case ColPassword:
      return text(r.Password);
    case ColUnicode:
      return r.UseUnicode ? QStringLiteral("True") : QStringLiteral("False");
    case ColPoolSize:
      return r.PoolSize;
    default:
      return {};
  }
}

QVariant TVLConnTableModel::headerData(int ASection, Qt::Orientation AOrientation,
                                       int ARole) const {
  if (ARole != Qt::DisplayRole) return {};
  // Record numbers start at 1.
  if (AOrientation == Qt::Vertical) return ASection + 1;  // the record number
  static const char* const titles[ColumnCount] = {"ConnID",   "ProviderName", "Server",
                                                  "Port",     "Database",     "UserName",
                                                  "Password", "Unicode",      "PoolSize"};
  return ASection >= 0 && ASection < ColumnCount ? QString(titles[ASection]) : QVariant();
}

Qt::ItemFlags TVLConnTableModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return Qt::NoItemFlags;
  // Cells cannot be edited in the grid; changes go through SetCurrent.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;  // read-only grid
}

void TVLConnTableModel::SetCurrentRow(int ARow) {
  if (ARow == FCur || ARow < 0 || ARow >= rowCount()) return;
  // The unposted new row cannot be chosen as a target.
  if (FState == TState::Insert && ARow == static_cast<int>(FOrder.size())) return;
  // Posting may move rows; the target is remembered by its file index.
  const std::size_t target = FOrder.at(static_cast<std::size_t>(ARow));
  // When Post raises an exception, the rest is skipped and FCur stays as it was.
  Post();
  const auto it = std::find(FOrder.begin(), FOrder.end(), target);
  FCur = static_cast<int>(it - FOrder.begin());
  emit CurrentChanged();
}

void TVLConnTableModel::SetCurrent(const TVLDBParam& ARecord) {
  if (FCur < 0 || FState == TState::Closed) return;
  if (FState == TState::Browse) {
    // Writing back an unchanged record does not enter Edit, so just refreshing the editors never
    // marks the row as changed.
    if (ARecord == RowAt(FCur)) return;
    FState = TState::Edit;
  }
  FBuf = ARecord;
  emit dataChanged(index(FCur, 0), index(FCur, ColumnCount - 1));
}

void TVLConnTableModel::Post() {
  if (FState == TState::Edit) {
    // Update runs before any state change, so an exception leaves FState, FBuf and FCur untouched.
    FTable.Update(FOrder.at(static_cast<std::size_t>(FCur)), FBuf);  // validates
    const std::size_t posted = FOrder[static_cast<std::size_t>(FCur)];
    beginResetModel();
    FState = TState::Browse;
    Resort();
    // A changed ConnectionID can move the row: when "a" is renamed "z" among "a", "m", it moves
    // from display row 0 to row 1, and FCur follows it.
    FCur = static_cast<int>(std::find(FOrder.begin(), FOrder.end(), posted) - FOrder.begin());
    endResetModel();
    emit CurrentChanged();
  } else if (FState == TState::Insert) {
    // Add returns the file index of the new row, which is used to find its display row after
    // sorting.
    const std::size_t posted = FTable.Add(FBuf);  // validates
    beginResetModel();
    FState = TState::Browse;
    Resort();
    FCur = static_cast<int>(std::find(FOrder.begin(), FOrder.end(), posted) - FOrder.begin());
    endResetModel();
    emit CurrentChanged();
  }
}

void TVLConnTableModel::Cancel() {
  if (FState == TState::Insert) {
    beginResetModel();
    FState = TState::Browse;
    // Cancelling an insert makes the last posted row current, not the row that was current before
    // Append.
    FCur = FOrder.empty() ? -1 : static_cast<int>(FOrder.size()) - 1;
    endResetModel();
  } else if (FState == TState::Edit) {
    // FBuf is left as it is but is no longer shown, because Shown returns the stored row in
    // Browse.
    FState = TState::Browse;
    emit dataChanged(index(FCur, 0), index(FCur, ColumnCount - 1));
  } else {
    return;
  }
  emit CurrentChanged();
}

void TVLConnTableModel::Append() {
  if (FState == TState::Closed) return;
  Post();
  const int row = static_cast<int>(FOrder.size());
  // Post may reset the model, so it must finish before the insert notification begins.
  beginInsertRows(QModelIndex(), row, row);
  FState = TState::Insert;
  FBuf = TVLConnTable::NewRow();
  // The new row stays last whatever its ID until Post sorts it into place.
  FCur = row;
  endInsertRows();
  emit CurrentChanged();
}

void TVLConnTableModel::DeleteCurrent() {
  if (FCur < 0 || FState == TState::Closed) return;
  if (FState == TState::Insert) {
    Cancel();
    return;
  }
  const int row = FCur;
  beginRemoveRows(QModelIndex(), row, row);
  FTable.Remove(FOrder.at(static_cast<std::size_t>(row)));
  FState = TState::Browse;
  Resort();
  // The current row stays in place, clamped to the last row: deleting display row 2 of 3 leaves
  // min(2, 1) = 1.
  FCur = FOrder.empty() ? -1 : std::min(row, static_cast<int>(FOrder.size()) - 1);
  endRemoveRows();
  emit CurrentChanged();
}

}  // namespace velmora
