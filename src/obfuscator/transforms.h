// The near end of the obfuscator: one table of the fifteen kinds drives the
// list length, the list build and the plan of every operation, for the
// exported call and the vector methods alike. A transform is first planned
// (every check runs while planning) and then executed in one pass from the
// source to the destination.
#ifndef KESTREL_SRC_OBFUSCATOR_TRANSFORMS_H
#define KESTREL_SRC_OBFUSCATOR_TRANSFORMS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrel/obfuscation.h"
#include "obfuscator/internal.h"
#include "obfuscator/kernels.h"

namespace kestrel::obf {

// Planned owns the lists a GatherPlan points to when the planner had to
// make them; otherwise plan.src points into the list it was given.
struct Planned {
    GatherPlan plan;
    std::vector<uint32_t> src;
    std::vector<uint8_t> flip;
    bool noOutput = false;  // see kNoOutput

    Planned() = default;
    Planned(const Planned &) = delete;
    Planned &operator=(const Planned &) = delete;
};

// What a planner sees of one call.
struct PlanContext {
    const ObfOperation &op;
    Geometry geometry;   // of op along its axis
    size_t tensorBytes;  // bytes of the source tensor
    bool obfuscate;      // the object's direction
};

[[nodiscard]] PlanContext ContextOf(const WeightObfuscator &self, const ObfOperation &op, size_t tensorBytes);

// Where a kind's list length comes from (the configuration field, or the
// operation's customLen when the custom flag allows it).
enum class LengthSource : uint8_t {
    kRows,          // rowNum
    kColsOrCustom,  // customLen when custom, else colNum
    kCustom,        // customLen only
    kCols,          // colNum
    kSegment,       // segmentLen, else colNum / segmentDivisor
    kMoe,           // customLen when custom, else moeColNumOverride, else moeColNum
    kVl,            // vlColNum
    kNone,          // kind 8: no list of its own
};

// What a builder makes of n, which fixes the list's size before it is built.
enum class ListForm : uint8_t {
    kPermutation,  // n seeded words, or none: n entries or empty
    kHalfBits,     // n / 2 seeded words, or none: n / 2 entries or empty
    kBlocks,       // blockNum * (n / blockNum) entries, whatever the words
    kNone,
};

using Builder = Status (*)(const WeightObfuscator &self, const ObfOperation &op, bool custom, uint32_t n,
                           std::vector<uint32_t> &list);
// A size check refuses what no list of m entries can pass, before the list
// is built; the planner then runs the same checks and those on the values.
using SizeCheck = Status (*)(const PlanContext &ctx, uint64_t m, int32_t notMultiple);
using Planner = Status (*)(const PlanContext &ctx, std::span<const uint32_t> list, int32_t notMultiple,
                           Planned &planned);

struct KindInfo {
    LengthSource length;
    ListForm form;
    bool fixedAddIn;  // draws its words with kFixedAddIn
    Builder build;    // null for kind 8
    bool inverts;     // a de-obfuscating object applies the inverse list
    SizeCheck checkSize;
    Planner plan;         // null for kind 8, which has its own road
    int32_t notMultiple;  // status when the axis is no multiple of what the list needs
};

// KindOf returns the table entry of kind, or null above 14.
[[nodiscard]] const KindInfo *KindOf(uint32_t kind);

// ListLength is the list length of op's kind for the object's configuration
// (0: refused).
[[nodiscard]] uint32_t ListLength(const KindInfo &info, const ObfConfig &config, const ObfOperation &op, bool custom);

// ---- planners, shared by the table and the public vector methods ------------

// ValuesBelow tells whether every value of list is below bound.
[[nodiscard]] bool ValuesBelow(std::span<const uint32_t> list, uint64_t bound);

// Window: positions [start, start + m) of every outer block are reordered by
// the list. KESTREL_OBF_BAD_WINDOW for a list value not below m, an axis of
// size 0 or a window past the end of the axis.
[[nodiscard]] Status CheckWindow(const AxisView &view, uint64_t start, uint64_t m);
[[nodiscard]] Status PlanWindow(const AxisView &view, std::span<const uint32_t> list, uint64_t start, Planned &planned);

// Split: the same list reorders both halves of the axis; notMultiple when
// the axis is not twice the list, KESTREL_OBF_BAD_WINDOW for a value not
// below m.
[[nodiscard]] Status PlanSplit(const AxisView &view, std::span<const uint32_t> list, int32_t notMultiple,
                               Planned &planned);

// Groups: the same list reorders every group of m positions; notMultiple
// when the axis is no multiple of m, KESTREL_REFUSED for an empty list,
// KESTREL_OBF_BAD_WINDOW for a value not below m.
[[nodiscard]] Status PlanGroups(const AxisView &view, std::span<const uint32_t> list, int32_t notMultiple,
                                Planned &planned);

// Reshaped window: the window gather (start 0) on the view of a
// 5-dimensional op whose last two sizes merge into one of 256;
// KESTREL_REFUSED when op is not of that shape.
[[nodiscard]] Status PlanReshapedWindow(const ObfOperation &op, std::span<const uint32_t> bits, uint32_t elementSize,
                                        Planned &planned);

// Segment negation: every position p with bits[p mod m] = 1 is negated;
// kNoOutput for a tensor shorter than one element or no bits, notMultiple
// when the axis is no multiple of 2m.
[[nodiscard]] Status PlanSegmentNeg(const PlanContext &ctx, std::span<const uint32_t> bits, int32_t notMultiple,
                                    Planned &planned);

// Segment switch: in every group of 2m positions, i and i + m trade places
// for each i with bits[i] = 1, the element landing at i (obfuscating) or at
// i + m (de-obfuscating) negated. KESTREL_REFUSED for no bits, notMultiple
// when the axis is no multiple of 2m, KESTREL_REFUSED when there is a pair
// and the tensor is not exactly the shape.
[[nodiscard]] Status PlanSegmentSwitch(const PlanContext &ctx, std::span<const uint32_t> bits, int32_t notMultiple,
                                       Planned &planned);

// Composite (kind 8): the split-half gather with the list of kind 3 and the
// window gather with the list of kind 7 behind it, as one gather whose
// composed list the cache keeps per direction.
[[nodiscard]] Status CheckComposite(const PlanContext &ctx, uint64_t m);
[[nodiscard]] std::vector<uint32_t> ComposeLists(std::span<const uint32_t> split, std::span<const uint32_t> window,
                                                 uint64_t axisLen, bool obfuscate);

// CheckCompositeLists is CheckComposite on the two lists themselves (their
// sizes and values), in the order of the direction's stages.
[[nodiscard]] Status CheckCompositeLists(const PlanContext &ctx, std::span<const uint32_t> split,
                                         std::span<const uint32_t> window);

// ---- lists through the cache ---------------------------------------------------

// BuiltList fetches the list of (op's kind, custom, n) as built, building and
// keeping it on a miss; a failed build keeps nothing.
[[nodiscard]] Status BuiltList(const WeightObfuscator &self, const KindInfo &info, const ObfOperation &op, bool custom,
                               uint32_t n, SharedList &list);

// AppliedList is the list the object applies: the built list, or its
// inverse on a de-obfuscating object for a kind that inverts, kept beside it.
[[nodiscard]] Status AppliedList(const WeightObfuscator &self, const KindInfo &info, const ObfOperation &op,
                                 bool custom, uint32_t n, SharedList &list);

// ---- the road -----------------------------------------------------------------

// Prepared is an operation ready to run: its plan and the lists it holds.
struct Prepared {
    Planned planned;
    SharedList list;  // keeps the cached list that plan.src points into
};

// Prepare runs every check of one operation on a tensor of tensorBytes bytes,
// fetching or building its list through the cache, and plans the transform.
// Returns what ApplyWeightObfuscation must return (kNoOutput for a transform
// that yields nothing); nothing is built when a check on the list's size
// alone refuses the call.
[[nodiscard]] Status Prepare(const WeightObfuscator &self, const ObfOperation &op, size_t tensorBytes,
                             Prepared &prepared);

// RunTransform plans op with a caller's list (already inverted where the
// kind requires it) and runs it from in to out (same size, not
// overlapping): the span road of every kind but 8, for tests and benches.
// Statuses as ApplyWeightObfuscation's; out is written only on 0.
[[nodiscard]] Status RunTransform(const WeightObfuscator &self, const ObfOperation &op, std::span<const uint32_t> list,
                                  std::span<const uint8_t> in, std::span<uint8_t> out);

// RunPlanned executes planned from in into out, resizing out to in.size();
// out may be the same vector as in. Refuses (KESTREL_REFUSED, out untouched)
// a tensor shorter than the planned shape.
[[nodiscard]] Status RunPlanned(const Planned &planned, const std::vector<uint8_t> &in, std::vector<uint8_t> &out);

}  // namespace kestrel::obf

#endif  // KESTREL_SRC_OBFUSCATOR_TRANSFORMS_H
