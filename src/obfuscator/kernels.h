// Typed copy loops shared by every tensor transform of the obfuscator.
//
// A transform is described once as a GatherPlan (which slices move where and
// which get their sign flipped) and executed by RunGather in one pass from the
// source to the destination. The plan is validated by the caller; RunGather
// itself never fails.
#ifndef KESTREL_SRC_OBFUSCATOR_KERNELS_H
#define KESTREL_SRC_OBFUSCATOR_KERNELS_H

#include <cstdint>
#include <span>

namespace kestrel::obf {

// The tensor seen along one axis: outer blocks of axisLen slices of inner
// elements of elemSize bytes each, row-major.
struct AxisView {
    uint64_t outer = 1;
    uint64_t axisLen = 0;
    uint64_t inner = 1;
    uint32_t elemSize = 1;

    [[nodiscard]] uint64_t SliceBytes() const { return inner * elemSize; }
    [[nodiscard]] uint64_t ShapeBytes() const { return outer * axisLen * SliceBytes(); }
};

// Within every outer block, the positions [start, start + groups * period)
// are rebuilt group by group: position start + g*period + j receives the input
// slice start + g*period + src[j] (j itself when src is empty), with the sign
// bit of each of its elements flipped when flip[j] is non-zero (no flips when
// flip is empty). All other slices, and the bytes past the shape, are copied.
struct GatherPlan {
    AxisView view;
    uint64_t start = 0;
    uint64_t period = 0;
    uint64_t groups = 0;
    std::span<const uint32_t> src;  // empty, or `period` values each below `period`
    std::span<const uint8_t> flip;  // empty, or `period` entries
};

// CopyPlan is the plan that moves nothing: the tensor is copied as it is.
[[nodiscard]] inline GatherPlan CopyPlan(const AxisView &view)
{
    GatherPlan plan;
    plan.view = view;
    return plan;
}

// RunGather executes plan from in to out. Requires in.size() == out.size()
// >= plan.view.ShapeBytes(), start + groups * period <= axisLen, and the
// buffers not to overlap. Shapes of the streaming threshold (8 MiB) or more
// are written with non-temporal stores.
void RunGather(const GatherPlan &plan, std::span<const uint8_t> in, std::span<uint8_t> out);

// The gathers of slices of 1, 2 and 4 bytes have a portable loop and a tiled
// vector path per instruction set, chosen once from the CPU; every path
// gives the same bytes. Ordered: a path needs what the ones before it need.
enum class GatherPath : uint8_t { kPortable = 0, kSse2 = 1, kAvx2 = 2 };

// SupportedGatherPath is the best path this CPU runs.
[[nodiscard]] GatherPath SupportedGatherPath();
// CurrentGatherPath is the path RunGather takes now.
[[nodiscard]] GatherPath CurrentGatherPath();
// ForceGatherPath makes RunGather take path (no better than the supported
// one) in every thread until ResetGatherPath, and returns the path taken. For
// tests and benchmarks; not to be called while other threads transform.
GatherPath ForceGatherPath(GatherPath path);
void ResetGatherPath();

// RunGatherOn is RunGather on the given path (capped at the supported one),
// with or without non-temporal stores whatever the size.
void RunGatherOn(const GatherPlan &plan, std::span<const uint8_t> in, std::span<uint8_t> out, GatherPath path,
                 bool stream);

// StreamingCopy copies n bytes from s to d with the non-temporal stores the
// kernels use for outputs past the streaming threshold, and fences them.
void StreamingCopy(uint8_t *d, const uint8_t *s, uint64_t n);

// FlipSigns flips the sign bit of each of the count elements of elemSize bytes
// at data (little-endian: the top bit of the last byte of every element).
void FlipSigns(uint8_t *data, uint64_t count, uint32_t elemSize);

}  // namespace kestrel::obf

#endif  // KESTREL_SRC_OBFUSCATOR_KERNELS_H
