// The tensor transforms behind the obfuscator's fast exported path. The
// dispatch (list, inversion, shape check, length fence) runs first; these
// functions then make one pass from the source to the destination.
#ifndef KESTREL_SRC_OBFUSCATOR_TRANSFORMS_H
#define KESTREL_SRC_OBFUSCATOR_TRANSFORMS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrel/obfuscation.h"
#include "obfuscator/kernels.h"

namespace kestrel::obf {

// ElementSize returns the byte size of one element of dataType: 2 for 1,
// 1 for 3, 4 for every other code.
[[nodiscard]] uint32_t ElementSize(uint32_t dataType);

// RunTransform applies the transform of op.obfType (every kind but 8) from `in`
// to `out` (same size, not overlapping) with `list` (already inverted by the
// caller where the kind requires it). Preconditions: CheckModelLayer passed,
// and in.size() is at least the bytes of the full shape. Returns what
// ApplyWeightObfuscation must return for this transform (0, -1, -2 or -3) and
// writes `out` only when it returns 0; bytes of `in` beyond the transformed
// region are copied through.
[[nodiscard]] int32_t RunTransform(const WeightObfuscator &self, const ObfOperation &op, std::span<const uint32_t> list,
                                   std::span<const uint8_t> in, std::span<uint8_t> out);

// RunCompositeGather is the same for kind 8, which fetches or builds its two
// lists through the object's cache (the keys of kinds 3 and 7) and inverts
// them itself when the object de-obfuscates.
[[nodiscard]] int32_t RunCompositeGather(WeightObfuscator &self, const ObfOperation &op, std::span<const uint8_t> in,
                                         std::span<uint8_t> out);

// ---- Shared by the transform files ----------------------------------------
//
// Every transform is first turned into a Planned gather (all of its checks
// run while planning), then executed in one pass, from a span or a vector.

// Planned owns the lists a GatherPlan points to when the transform had to
// build them; otherwise plan.src points into the caller's list.
struct Planned {
    GatherPlan plan;
    std::vector<uint32_t> src;
    std::vector<uint8_t> flip;

    Planned() = default;
    Planned(const Planned &) = delete;
    Planned &operator=(const Planned &) = delete;
};

// ViewAlong is the tensor of op seen along op.axis: outer is the product of
// the sizes before it, axisLen its size (0 for an axis outside dims), inner
// the product of the sizes after it, all in 64 bits.
[[nodiscard]] AxisView ViewAlong(const ObfOperation &op, uint32_t elementSize);

// ValuesBelow tells whether every value of list is below bound.
[[nodiscard]] bool ValuesBelow(std::span<const uint32_t> list, uint64_t bound);

// Covers tells whether a tensor of tensorBytes bytes holds the whole view
// (never for an element size of 0).
[[nodiscard]] bool Covers(const AxisView &view, size_t tensorBytes);

// PlanWindow: positions [start, start + |list|) of every outer block are
// reordered by list. -2 for a list value not below |list|, an axis of size 0
// or a window past the end of the axis.
[[nodiscard]] int32_t PlanWindow(const AxisView &view, std::span<const uint32_t> list, uint64_t start,
                                 Planned &planned);

// PlanReshapedWindow: the window gather (start 0) on the view of a
// 5-dimensional op whose last two sizes merge into one of 256. -1 when op is
// not of that shape, otherwise the statuses of PlanWindow.
[[nodiscard]] int32_t PlanReshapedWindow(const ObfOperation &op, std::span<const uint32_t> list, uint32_t elementSize,
                                         Planned &planned);

// PlanSplit: the same list reorders both halves of the axis. -1 when the axis
// is not twice the list, -2 for a list value not below |list|.
[[nodiscard]] int32_t PlanSplit(const AxisView &view, std::span<const uint32_t> list, Planned &planned);

// PlanGroups: the same list reorders every group of |list| positions.
// notMultiple is returned when the axis is no multiple of |list|; -1 for an
// empty list, -2 for a list value not below |list|.
[[nodiscard]] int32_t PlanGroups(const AxisView &view, std::span<const uint32_t> list, int32_t notMultiple,
                                 Planned &planned);

// PlanSegmentNeg: the sign of every position p with bits[p mod m] = 1 is
// flipped. -2 when the axis is no multiple of 2m (m = |bits| > 0).
[[nodiscard]] int32_t PlanSegmentNeg(const AxisView &view, std::span<const uint32_t> bits, Planned &planned);

// PlanSegmentSwitch: in every group of 2m positions, i and i + m trade places
// for each i with bits[i] = 1; the element landing at i (obfuscating) or at
// i + m (de-obfuscating) is negated. -1 when the axis is no multiple of 2m.
[[nodiscard]] int32_t PlanSegmentSwitch(const AxisView &view, std::span<const uint32_t> bits, bool obfuscate,
                                        Planned &planned);

// PlanComposite: kind 8 as one gather (its two lists fetched or built
// through self's cache and composed). Statuses as ApplyWeightObfuscation's.
[[nodiscard]] int32_t PlanComposite(WeightObfuscator &self, const ObfOperation &op, uint32_t elementSize,
                                    size_t tensorBytes, Planned &planned);

// RunPlanned executes planned from in into out, resizing out to in.size();
// out may be the same vector as in. Returns 0.
[[nodiscard]] int32_t RunPlanned(const Planned &planned, const std::vector<uint8_t> &in, std::vector<uint8_t> &out);

}  // namespace kestrel::obf

#endif  // KESTREL_SRC_OBFUSCATOR_TRANSFORMS_H
