#include "database/provider/provider.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/program.h"

namespace velmora {

std::string TVLConnSettings::Option(std::string_view AName) const {
  const std::string prefix = ProviderName + "." + std::string(AName) + "=";
  std::string value;
  for (const auto& o : Options)
    if (o.compare(0, prefix.size(), prefix) == 0) value = o.substr(prefix.size());
  return value;
}

namespace {

// One hand-over from the reading thread to the writing one: the cells of up to kBatchRows rows,
// their text and blob bytes copied into Bytes. Bytes is only resized while the batch is empty, so
// the views of the cells in it stay valid until the batch is written.
struct TRowBatch {
  std::vector<TVLCell> Cells;
  std::vector<char> Bytes;
  std::size_t Used = 0;  // bytes of Bytes in use
  std::size_t Rows = 0;
};

constexpr std::size_t kBatchRows = 256;
constexpr std::size_t kBatchBytes = 256 * 1024;
// One batch being filled, one being written, one waiting between them.
constexpr int kBatches = 3;

// Copies a row into ABatch; false (nothing copied) when the batch is full. An empty batch takes
// any row, growing its bytes for a row larger than they are.
bool AppendRow(TRowBatch& ABatch, const TVLCell* ACells, std::size_t AColumns) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < AColumns; ++i)
    if (ACells[i].Kind == TVLCellKind::Text || ACells[i].Kind == TVLCellKind::Blob)
      bytes += ACells[i].Bytes.size();
  if (ABatch.Rows > 0 && (ABatch.Rows == kBatchRows || bytes > ABatch.Bytes.size() - ABatch.Used))
    return false;
  if (ABatch.Rows == 0) {
    ABatch.Used = 0;
    if (bytes > ABatch.Bytes.size()) {
      ABatch.Bytes = std::vector<char>();  // no copy of what it held: nothing refers to it
      ABatch.Bytes.resize(bytes);
    }
  }
  TVLCell* out = ABatch.Cells.data() + ABatch.Rows * AColumns;
  for (std::size_t i = 0; i < AColumns; ++i) {
    out[i] = ACells[i];
    if (out[i].Kind != TVLCellKind::Text && out[i].Kind != TVLCellKind::Blob) continue;
    const std::string_view from = ACells[i].Bytes;
    char* to = ABatch.Bytes.data() + ABatch.Used;
    if (!from.empty()) std::memcpy(to, from.data(), from.size());
    out[i].Bytes = std::string_view(from.empty() ? nullptr : to, from.size());
    ABatch.Used += from.size();
  }
  ++ABatch.Rows;
  return true;
}

// Writes the rows of the batches the reading thread gives it into AWriter, on a thread of its
// own, while the reading thread reads on. The writer belongs to that thread from the
// constructor until Finish (or the destructor) returns. The constructor raises std::system_error
// when no thread can be started.
class TRowPipe {
 public:
  TRowPipe(TVLPacketWriter& AWriter, std::size_t AColumns) : FWriter(AWriter), FColumns(AColumns) {
    FFree.reserve(kBatches);
    for (TRowBatch& b : FStore) {
      b.Cells.resize(kBatchRows * AColumns);
      b.Bytes.resize(kBatchBytes);
      FFree.push_back(&b);
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TRowPipe() {
    Abandon();
    if (FThread.joinable()) FThread.join();
  }
  TRowPipe(const TRowPipe&) = delete;
  TRowPipe& operator=(const TRowPipe&) = delete;

  // An empty batch to fill; nullptr once the writing thread failed (Finish raises its error).
  TRowBatch* Take() {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [this] { return !FFree.empty() || FError; });
    if (FError) return nullptr;
    TRowBatch* b = FFree.back();
    FFree.pop_back();
    return b;
  }
  // Hands a batch (with at least one row) to the writing thread.
  void Give(TRowBatch* ABatch) noexcept {
    std::lock_guard lock(FLock);
    if (FError) return;  // the writing thread has ended
    FFull[(FFirstFull + FFullCount++) % kBatches] = ABatch;
    FWork.notify_one();
  }
  // Waits until every batch given is written and ends the thread; raises the writer's failure.
  void Finish() {
    {
      std::unique_lock lock(FLock);
      FChanged.wait(lock, [this] { return FError || (FFullCount == 0 && !FWriting); });
      FStop = true;
      FWork.notify_one();
    }
    FThread.join();
    if (FError) std::rethrow_exception(FError);
  }
  // Ends the writing thread after the batch it is writing, if any, without the others (the
  // destructor, when Finish was not reached).
  void Abandon() noexcept {
    std::lock_guard lock(FLock);
    FStop = true;
    FFullCount = 0;
    FWork.notify_one();
  }

 private:
  void Run() noexcept {
    NameThisThread("vl-packet");
    std::unique_lock lock(FLock);
    for (;;) {
      FWork.wait(lock, [this] { return FFullCount > 0 || FStop; });
      if (FFullCount == 0) return;
      TRowBatch* b = FFull[FFirstFull];
      FFirstFull = (FFirstFull + 1) % kBatches;
      --FFullCount;
      FWriting = true;
      lock.unlock();
      std::exception_ptr error;
      try {
        const TVLCell* row = b->Cells.data();
        for (std::size_t r = 0; r < b->Rows; ++r, row += FColumns) FWriter.Row(row);
      } catch (...) {
        error = std::current_exception();
      }
      b->Rows = 0;
      lock.lock();
      FWriting = false;
      FFree.push_back(b);
      if (error) {
        FError = std::move(error);
        FFullCount = 0;
      }
      FChanged.notify_all();
      if (FError) return;
    }
  }

  TVLPacketWriter& FWriter;
  const std::size_t FColumns;
  TRowBatch FStore[kBatches];
  std::mutex FLock;
  std::condition_variable FWork;     // to the writing thread: a batch, or the end
  std::condition_variable FChanged;  // to the reading thread: a batch free, all written, failed
  std::vector<TRowBatch*> FFree;     // guarded by FLock, as are the fields below
  TRowBatch* FFull[kBatches] = {};   // given, not yet written: FFullCount from FFirstFull on
  int FFirstFull = 0;
  int FFullCount = 0;
  bool FWriting = false;
  bool FStop = false;
  std::exception_ptr FError;
  std::thread FThread;
};

// Reads the rest of AQuery's rows while APipe's thread writes them; the rows read.
std::int64_t PipeRows(TVLProviderQuery& AQuery, TRowPipe& APipe, std::vector<TVLCell>& ACells) {
  const std::size_t columns = ACells.size();
  std::int64_t rows = 0;
  TRowBatch* batch = nullptr;
  std::exception_ptr readError;
  try {
    batch = APipe.Take();
    while (batch) {
      if (!AQuery.Next(ACells.data())) break;
      ++rows;
      if (AppendRow(*batch, ACells.data(), columns)) continue;
      APipe.Give(std::exchange(batch, nullptr));
      batch = APipe.Take();
      if (batch) AppendRow(*batch, ACells.data(), columns);  // an empty batch takes any row
    }
  } catch (...) {
    readError = std::current_exception();
  }
  // The rows read are written before a reading failure is reported: a value among them that the
  // writer refuses comes first, as on one thread. Raises the writer's failure.
  if (batch && batch->Rows > 0) APipe.Give(batch);
  APipe.Finish();
  if (readError) std::rethrow_exception(readError);
  return rows;
}

}  // namespace

std::int32_t WriteQueryPacket(TVLProviderQuery& AQuery, TVLPacketFlavor AFlavor, TVLPacket& APacket,
                              std::size_t APipelineRows, TVLPacketBudget* ABudget) {
  struct TDone {
    TVLPacketBudget* Budget;
    ~TDone() {
      if (Budget) Budget->Done();
    }
  } done{ABudget};
  const auto columns = AQuery.Columns();
  std::vector<TVLCell> cells(columns.size());
  TVLPacketWriter writer(AFlavor);
  writer.SetBudget(ABudget, AQuery.HeldBytes());
  writer.Begin(columns);
  std::int64_t rows = 0;
  // Writes rows here until ALimit are written; false at the end of the result.
  const auto writeHere = [&](std::size_t ALimit) {
    for (; static_cast<std::size_t>(rows) < ALimit; ++rows) {
      if (!AQuery.Next(cells.data())) return false;
      writer.Row(cells.data());
    }
    return true;
  };
  if (writeHere(APipelineRows)) {
    std::optional<TRowPipe> pipe;
    try {
      pipe.emplace(writer, cells.size());
    } catch (const std::system_error&) {
      // No thread to be had: the rest is written here as well.
    }
    if (pipe)
      rows += PipeRows(AQuery, *pipe, cells);
    else
      writeHere(std::numeric_limits<std::size_t>::max());
  }
  writer.End();
  AQuery.Close();
  writer.Finish(APacket);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(rows, std::numeric_limits<std::int32_t>::max()));
}

std::string ReadFirstValue(TVLProviderQuery& AQuery) {
  std::vector<TVLCell> cells(AQuery.Columns().size());
  std::string result;
  if (!AQuery.Next(cells.data()))
    result = "1.0.0";
  else if (!cells.empty())
    result = CellText(cells[0]);
  AQuery.Close();
  return result;
}

}  // namespace velmora
