// A cv::MatAllocator that keeps the last block it freed and hands it out again for a request that
// fits. Decoding one 12-MP photo after another then reuses one 36 MB buffer instead of asking the
// system for fresh pages each time, whose first touches cost more than the decoding itself.
//
// Thread safety: any thread may allocate and free through it; its spare block is guarded by its
// own mutex. It must outlive every Mat allocated through it.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <mutex>

namespace sharpsift {

class RetainingAllocator : public cv::MatAllocator {
public:
    RetainingAllocator() = default;
    ~RetainingAllocator() override;
    RetainingAllocator(const RetainingAllocator&) = delete;
    RetainingAllocator& operator=(const RetainingAllocator&) = delete;

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
    void deallocate(cv::UMatData* data) const override;

    // Frees the block it keeps, if any.
    void release_spare();

private:
    mutable std::mutex mutex_;
    mutable void* spare_ = nullptr;
    mutable std::size_t spare_size_ = 0;
};

}  // namespace sharpsift
