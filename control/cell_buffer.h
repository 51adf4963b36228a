// The control's word and bit buffers: cells 1..count are usable, cell 0
// exists and is never touched, as hosts written for 1-based arrays expect.
#ifndef RAVODUR_CONTROL_CELL_BUFFER_H_
#define RAVODUR_CONTROL_CELL_BUFFER_H_

#include <cstdint>
#include <vector>

#include "ravodur/error.h"

namespace ravodur::control {

template <typename Cell>
class CellBuffer {
 public:
  int16_t count() const { return count_; }

  // Re-creates the buffer with count zeroed cells. A negative count is taken
  // (no index is accepted afterwards) but the cells cannot be made: Error 9,
  // the old cells kept.
  void Resize(int16_t count) {
    count_ = count;
    if (count < 0) throw Error(errc::kSubscriptOutOfRange, "Subscript out of range");
    cells_.assign(static_cast<size_t>(count) + 1, Cell{});
  }

  Cell Read(int16_t index) const { return InRange(index) ? cells_[index] : Cell{}; }
  void Write(int16_t index, Cell value) {
    if (InRange(index)) cells_[index] = value;
  }

  // Replaces the contents with cells (cell 1 first).
  void Assign(const std::vector<Cell>& cells) {
    cells_.assign(1, Cell{});
    cells_.insert(cells_.end(), cells.begin(), cells.end());
    count_ = static_cast<int16_t>(cells.size());
  }

 private:
  bool InRange(int16_t index) const { return index >= 1 && index <= count_; }

  std::vector<Cell> cells_;
  int16_t count_ = 0;
};

}  // namespace ravodur::control

#endif  // RAVODUR_CONTROL_CELL_BUFFER_H_
