// The OpenCV allocator that keeps one freed block for the next decode of a similar size.
#include "engine/decode/retaining_allocator.hpp"

#include <opencv2/core.hpp>

namespace sharpsift {

// Reuses freed Mat memory: deallocate parks the larger of the freed block and the current spare,
// and the next allocate takes the spare when it is big enough. The mutex covers only the exchange
// of pointer and size, so getting and freeing memory happen outside it. Whatever is still parked
// at the end is freed by the destructor.
RetainingAllocator::~RetainingAllocator() { cv::fastFree(spare_); }

void RetainingAllocator::release_spare() {
    void* spare = nullptr;
    {
        std::lock_guard lock(mutex_);
        spare = spare_;
        spare_ = nullptr;
        spare_size_ = 0;
    }
    cv::fastFree(spare);
}

cv::UMatData* RetainingAllocator::allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                                           cv::AccessFlag, cv::UMatUsageFlags) const {
    // Same layout rules as OpenCV's own allocator: continuous rows unless the caller gives steps.
    std::size_t total = CV_ELEM_SIZE(type);
    // Goes from the innermost dimension outwards, with total as the bytes of one step: 3000 rows
    // of 4000 three-byte pixels give steps 3 and 12000 and a total of 36000000.
    for (int i = dims - 1; i >= 0; --i) {
        if (step) {
            if (data0 && step[i] != cv::Mat::AUTO_STEP) {
                CV_Assert(total <= step[i]);
                total = step[i];
            } else {
                step[i] = total;
            }
        }
        total *= static_cast<std::size_t>(sizes[i]);
    }
    void* data = data0;
    if (data == nullptr) {
        std::unique_lock lock(mutex_);
        if (spare_ != nullptr && spare_size_ >= total) {
            data = spare_;
            // Records the block's full size, not the requested one, so deallocate later compares
            // its real capacity.
            total = spare_size_;
            spare_ = nullptr;
            spare_size_ = 0;
        } else {
            void* too_small = spare_;
            spare_ = nullptr;
            spare_size_ = 0;
            lock.unlock();
            // Freed before the new block is requested, so both are not held at once.
            cv::fastFree(too_small);
            data = cv::fastMalloc(total);
        }
    }
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = static_cast<uchar*>(data);
    u->size = total;
    if (data0 != nullptr) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
}

bool RetainingAllocator::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const {
    return data != nullptr;
}

void RetainingAllocator::deallocate(cv::UMatData* u) const {
    if (u == nullptr) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
        void* previous = nullptr;
        {
            std::lock_guard lock(mutex_);
            // An empty spare has size 0, so a block freed then is kept.
            if (u->size >= spare_size_) {  // keep the larger block
                previous = spare_;
                spare_ = u->origdata;
                spare_size_ = u->size;
            } else {
                previous = u->origdata;
            }
        }
        cv::fastFree(previous);
        u->origdata = nullptr;
    }
    delete u;
}

}  // namespace sharpsift
