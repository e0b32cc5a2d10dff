// TblMaster: the connection table of the main window as a Qt model. Rows live in file order in a
// TVLConnTable; the model shows them sorted by ConnID (stable: equal IDs keep their file order).
//
// Like a data set it has a current row and a record buffer: edits go into the buffer (state
// Edit), a new row exists only in the buffer until it is posted (state Insert, shown as the last
// row), and Post validates the buffer and stores it. Raises TVLError where noted; a failed Post
// leaves the buffer and the state as they were.
#pragma once

#include <QAbstractTableModel>
#include <filesystem>

#include "common/mgrconfig.h"

namespace velmora {

class TVLConnTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum class TState { Closed, Browse, Edit, Insert };
  // Grid columns; LoginSQL and VerSQL are edited but not shown in the grid.
  enum TColumn {
    ColConnID,
    ColProvider,
    ColServer,
    ColPort,
    ColDatabase,
    ColUser,
    ColPassword,
    ColUnicode,
    ColPoolSize,
    ColumnCount
  };

  explicit TVLConnTableModel(QObject* AParent = nullptr);

  // Loads the file. A missing file opens an empty table; a file that cannot be read leaves the
  // table closed and returns false (LoadError() says why).
  bool Load(const std::filesystem::path& AFileName);
  const std::string& LoadError() const { return FTable.LoadError(); }
  bool LoadFailed() const { return FTable.LoadFailed(); }
  // Posts the buffer, then writes the file. Raises TVLError (the file is then untouched), also
  // when the table is closed because its file could not be read.
  void Save(const std::filesystem::path& AFileName);
  void Close();

  TState State() const { return FState; }
  bool IsOpen() const { return FState != TState::Closed; }
  int RecordCount() const { return rowCount(); }
  // Display row of the current record, -1 when there is none.
  int CurrentRow() const { return FCur; }
  // Posts a pending buffer first (raises TVLError when that fails; the current row stays).
  void SetCurrentRow(int ARow);
  // The current record as shown: the buffer while editing or inserting.
  TVLDBParam Current() const;
  // Changes the buffer of the current record; the first change enters state Edit. Ignored
  // without a current record.
  void SetCurrent(const TVLDBParam& ARecord);

  void Post();
  void Cancel();
  // Posts a pending buffer, then starts a new row at the end with the defaults of a new row.
  void Append();
  // Removes the current row (an unposted new row is dropped).
  void DeleteCurrent();

  // The row a display row shows (posted rows only).
  const TVLDBParam& RowAt(int ARow) const;
  const TVLConnRows& FileRows() const { return FTable.Rows(); }

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;

 signals:
  // The current row or its contents changed (the editors show it again).
  void CurrentChanged();

 private:
  void Resort();
  const TVLDBParam& Shown(int ARow) const;

  TVLConnTable FTable;
  std::vector<std::size_t> FOrder;  // display row -> index into FTable.Rows()
  TState FState = TState::Closed;
  int FCur = -1;
  TVLDBParam FBuf;
};

}  // namespace velmora
