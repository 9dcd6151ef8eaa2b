// The cell through which a worker thread hands its result to the UI thread: a mutex-guarded
// optional value, shared by reference counting.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace gui {

template <class T>
class ResultSlot {
public:
    ResultSlot() : cell_(std::make_shared<Cell>()) {}

    void put(T value) const {
        std::lock_guard lock(cell_->mutex);
        cell_->value = std::move(value);
    }
    // Takes the value out, leaving the slot empty.
    std::optional<T> take() const {
        std::lock_guard lock(cell_->mutex);
        return std::exchange(cell_->value, std::nullopt);
    }
    // A copy of the value, leaving it in the slot.
    std::optional<T> peek() const {
        std::lock_guard lock(cell_->mutex);
        return cell_->value;
    }
    bool has_value() const {
        std::lock_guard lock(cell_->mutex);
        return cell_->value.has_value();
    }
    // True when both handles share one cell.
    bool same_as(const ResultSlot& other) const { return cell_ == other.cell_; }

private:
    struct Cell {
        std::mutex mutex;
        std::optional<T> value;
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace gui
