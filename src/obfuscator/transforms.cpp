// The table of the fifteen kinds and the one road every operation takes:
// list length, the checks that need only the list's size, the list (from the
// cache or built), the plan, then one pass from the source to the
// destination.
#include "obfuscator/transforms.h"

#include <limits>

#include "obfuscator/internal.h"
#include "random/stream.h"

namespace kestrel::obf {

uint32_t ElementSize(uint32_t dataType)
{
    return dataType == 1 ? 2 : dataType == 3 ? 1 : 4;
}

namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// SatMul is a * b, or UINT64_MAX when that does not fit; a zero factor gives
// 0 whatever the other, as the true product does.
[[nodiscard]] uint64_t SatMul(uint64_t a, uint64_t b)
{
    if (a == 0 || b == 0) {
        return 0;
    }
    return a > kSaturated / b ? kSaturated : a * b;
}

}  // namespace

Geometry GeometryOf(const ObfOperation &op, uint32_t elementSize)
{
    Geometry g{};
    g.view.elemSize = elementSize;
    const int32_t dimNum = op.dimNum < 0 ? 0 : op.dimNum > KESTREL_MAX_DIMS ? KESTREL_MAX_DIMS : op.dimNum;
    uint64_t bytes = elementSize;
    for (int32_t d = 0; d < dimNum; ++d) {
        bytes = SatMul(bytes, op.dims[d]);
    }
    g.shapeBytes = op.dimNum < 1 || op.dimNum > KESTREL_MAX_DIMS ? kSaturated : bytes;
    if (op.axis < 0 || op.axis >= KESTREL_MAX_DIMS) {
        return g;  // axisLen 0: refused by every plan
    }
    for (int32_t d = 0; d < op.axis && d < dimNum; ++d) {
        g.view.outer = SatMul(g.view.outer, op.dims[d]);
    }
    g.view.axisLen = op.dims[op.axis];
    for (int32_t d = op.axis + 1; d < dimNum; ++d) {
        g.view.inner = SatMul(g.view.inner, op.dims[d]);
    }
    return g;
}

Geometry GeometryAlong(const AxisView &view)
{
    Geometry g{view, 0};
    g.shapeBytes = SatMul(SatMul(SatMul(view.elemSize, view.outer), view.axisLen), view.inner);
    return g;
}

Status CheckLayer(size_t tensorBytes, uint64_t listSize, const ObfOperation &op)
{
    KESTREL_ENSURE(listSize != 0 && tensorBytes != 0, KESTREL_REFUSED);
    // No position lies before the axis: a negative start is refused for every
    // kind, so that startIdx + listSize bounds the list of every kind
    // (including those that read no start) by the axis.
    KESTREL_ENSURE(op.startIdx >= 0, KESTREL_REFUSED);
    // dims has room for KESTREL_MAX_DIMS sizes; a larger count would index past it.
    KESTREL_ENSURE(op.dimNum <= KESTREL_MAX_DIMS && op.axis >= 0 && op.axis < op.dimNum, KESTREL_REFUSED);
    if (op.obfType == RESHAPE_SHUFFLE) {
        return KESTREL_OK;  // its transform checks the reshaped view
    }
    // Signed and in 64 bits, so neither startIdx nor a long list can wrap.
    const int64_t windowEnd = int64_t{op.startIdx} + static_cast<int64_t>(listSize);
    return windowEnd > int64_t{op.dims[op.axis]} ? KESTREL_REFUSED : KESTREL_OK;
}

PlanContext ContextOf(const WeightObfuscator &self, const ObfOperation &op, size_t tensorBytes)
{
    return PlanContext{op, GeometryOf(op, ElementSize(op.dataType)), tensorBytes, self.IsObfuscate()};
}

namespace {

// ---- the kinds' planners in the table's shape -------------------------------

// A one-dimensional tensor is its dims[0] whatever the axis.
[[nodiscard]] AxisView WindowView(const PlanContext &ctx)
{
    const ObfOperation &op = ctx.op;
    return op.dimNum == 1 ? AxisView{1, op.dims[0], 1, ctx.geometry.view.elemSize} : ctx.geometry.view;
}

[[nodiscard]] uint64_t WindowStart(const ObfOperation &op)
{
    return IsCustom(op) ? static_cast<uint32_t>(op.startIdx) : 0;
}

Status CheckWindowKind(const PlanContext &ctx, uint64_t m, int32_t)
{
    return CheckWindow(WindowView(ctx), WindowStart(ctx.op), m);
}

Status PlanWindowKind(const PlanContext &ctx, std::span<const uint32_t> list, int32_t, Planned &planned)
{
    return PlanWindow(WindowView(ctx), list, WindowStart(ctx.op), planned);
}

Status CheckSplitKind(const PlanContext &ctx, uint64_t m, int32_t notMultiple)
{
    return ctx.geometry.view.axisLen == 2 * m ? KESTREL_OK : notMultiple;
}

Status PlanSplitKind(const PlanContext &ctx, std::span<const uint32_t> list, int32_t notMultiple, Planned &planned)
{
    return PlanSplit(ctx.geometry.view, list, notMultiple, planned);
}

Status CheckCopyKind(const PlanContext &, uint64_t, int32_t)
{
    return KESTREL_OK;
}

Status PlanCopyKind(const PlanContext &ctx, std::span<const uint32_t>, int32_t, Planned &planned)
{
    planned.plan = CopyPlan(ctx.geometry.view);
    return KESTREL_OK;
}

Status CheckGroupKind(const PlanContext &ctx, uint64_t m, int32_t notMultiple)
{
    KESTREL_ENSURE(m != 0, KESTREL_REFUSED);
    return ctx.geometry.view.axisLen % m == 0 ? KESTREL_OK : notMultiple;
}

Status PlanGroupKind(const PlanContext &ctx, std::span<const uint32_t> list, int32_t notMultiple, Planned &planned)
{
    return PlanGroups(ctx.geometry.view, list, notMultiple, planned);
}

Status CheckReshapeKind(const PlanContext &ctx, uint64_t m, int32_t)
{
    // The kind's own bound: the list must fit the merged axis.
    ObfOperation merged = ctx.op;
    constexpr uint32_t kMerged = 256;
    KESTREL_ENSURE(merged.dimNum == 5 && uint64_t{merged.dims[3]} * merged.dims[4] == kMerged, KESTREL_REFUSED);
    merged.dimNum = 4;
    merged.dims[3] = kMerged;
    merged.dims[4] = 0;
    return CheckWindow(GeometryOf(merged, ctx.geometry.view.elemSize).view, 0, m);
}

Status PlanReshapeKind(const PlanContext &ctx, std::span<const uint32_t> list, int32_t, Planned &planned)
{
    return PlanReshapedWindow(ctx.op, list, ctx.geometry.view.elemSize, planned);
}

[[nodiscard]] bool SignedElement(uint32_t elementSize)
{
    return elementSize == 1 || elementSize == 2 || elementSize == 4;
}

Status CheckNegKind(const PlanContext &ctx, uint64_t m, int32_t notMultiple)
{
    const AxisView &view = ctx.geometry.view;
    // Nothing to negate with: the transform yields no bytes.
    KESTREL_ENSURE(ctx.tensorBytes >= view.elemSize && m != 0, kNoOutput);
    KESTREL_ENSURE(SignedElement(view.elemSize), KESTREL_REFUSED);
    return view.axisLen % (2 * m) == 0 ? KESTREL_OK : notMultiple;
}

Status PlanNegKind(const PlanContext &ctx, std::span<const uint32_t> bits, int32_t notMultiple, Planned &planned)
{
    return PlanSegmentNeg(ctx, bits, notMultiple, planned);
}

Status CheckSwitchKind(const PlanContext &ctx, uint64_t m, int32_t notMultiple)
{
    KESTREL_ENSURE(m != 0, KESTREL_REFUSED);
    const AxisView &view = ctx.geometry.view;
    KESTREL_ENSURE(SignedElement(view.elemSize) && view.axisLen % (2 * m) == 0, notMultiple);
    return KESTREL_OK;
}

Status PlanSwitchKind(const PlanContext &ctx, std::span<const uint32_t> bits, int32_t notMultiple, Planned &planned)
{
    return PlanSegmentSwitch(ctx, bits, notMultiple, planned);
}

Status CheckCompositeKind(const PlanContext &ctx, uint64_t m, int32_t)
{
    return CheckComposite(ctx, m);
}

// ---- the builders in the table's shape -------------------------------------

Status BuildRows(const WeightObfuscator &self, const ObfOperation &op, bool, uint32_t n, std::vector<uint32_t> &list)
{
    return self.BuildRowShuffle(op, n, list);
}

Status BuildCols(const WeightObfuscator &self, const ObfOperation &op, bool custom, uint32_t n,
                 std::vector<uint32_t> &list)
{
    return self.BuildColShuffle(op, custom, n, list);
}

Status BuildCustomCols(const WeightObfuscator &self, const ObfOperation &op, bool custom, uint32_t n,
                       std::vector<uint32_t> &list)
{
    // Called with the flag cleared, kind 2 has no length of its own.
    KESTREL_ENSURE(custom, KESTREL_REFUSED);
    return self.BuildCustomColShuffle(op, n, list);
}

Status BuildColsAddIn(const WeightObfuscator &self, const ObfOperation &op, bool custom, uint32_t n,
                      std::vector<uint32_t> &list)
{
    return self.BuildColShuffleAddIn(op, custom, n, list);
}

Status BuildMtpCols(const WeightObfuscator &self, const ObfOperation &op, bool, uint32_t n, std::vector<uint32_t> &list)
{
    return self.BuildMtpColShuffle(op, n, list);
}

Status BuildMask(const WeightObfuscator &self, const ObfOperation &op, bool custom, uint32_t n,
                 std::vector<uint32_t> &list)
{
    return self.BuildMulMask(op, custom, n, list);
}

Status BuildCoefficient(const WeightObfuscator &self, const ObfOperation &op, bool custom, uint32_t n,
                        std::vector<uint32_t> &list)
{
    return self.BuildColShuffleCoefficient(op, custom, n, list);
}

Status BuildBits(const WeightObfuscator &self, const ObfOperation &op, bool, uint32_t n, std::vector<uint32_t> &list)
{
    return self.BuildSegmentSpecial(op, n, list);
}

Status BuildSegmentCols(const WeightObfuscator &self, const ObfOperation &op, bool, uint32_t n,
                        std::vector<uint32_t> &list)
{
    return self.BuildSegmentColShuffle(op, n, list);
}

Status BuildMoe(const WeightObfuscator &self, const ObfOperation &op, bool custom, uint32_t n,
                std::vector<uint32_t> &list)
{
    return self.BuildMoeColShuffle(op, custom, n, list);
}

Status BuildReshape(const WeightObfuscator &self, const ObfOperation &op, bool, uint32_t n, std::vector<uint32_t> &list)
{
    return self.BuildReshapeShuffle(op, n, list);
}

Status BuildVl(const WeightObfuscator &self, const ObfOperation &op, bool, uint32_t n, std::vector<uint32_t> &list)
{
    return self.BuildVlColShuffle(op, n, list);
}

using LS = LengthSource;
using LF = ListForm;
constexpr int32_t kRefused = KESTREL_REFUSED;
constexpr int32_t kBadWindow = KESTREL_OBF_BAD_WINDOW;

// Indexed by ObfType.
constexpr KindInfo kKinds[] = {
    /* 0 ROW_SHUFFLE */ {LS::kRows, LF::kPermutation, false, BuildRows, true, CheckWindowKind, PlanWindowKind, 0},
    /* 1 COL_SHUFFLE */ {LS::kColsOrCustom, LF::kBlocks, false, BuildCols, true, CheckWindowKind, PlanWindowKind, 0},
    /* 2 CUSTOM_COL_SHUFFLE */
    {LS::kCustom, LF::kPermutation, true, BuildCustomCols, true, CheckWindowKind, PlanWindowKind, 0},
    /* 3 COL_SHUFFLE_ADD_IN */
    {LS::kColsOrCustom, LF::kBlocks, true, BuildColsAddIn, true, CheckWindowKind, PlanWindowKind, 0},
    /* 4 MTP_COL_SHUFFLE */
    {LS::kCols, LF::kBlocks, false, BuildMtpCols, true, CheckSplitKind, PlanSplitKind, kRefused},
    /* 5 MUL_MASK */ {LS::kColsOrCustom, LF::kBlocks, false, BuildMask, true, CheckCopyKind, PlanCopyKind, 0},
    /* 6 MUL_MASK_2 */ {LS::kColsOrCustom, LF::kBlocks, false, BuildMask, true, CheckCopyKind, PlanCopyKind, 0},
    /* 7 COL_SHUFFLE_COEFFICIENT */
    {LS::kColsOrCustom, LF::kBlocks, false, BuildCoefficient, true, CheckWindowKind, PlanWindowKind, 0},
    /* 8 MTP_COL_SHUFFLE_COEFFICIENT: the lists of kinds 3 and 7, composed */
    {LS::kNone, LF::kNone, false, nullptr, true, CheckCompositeKind, nullptr, 0},
    /* 9 SEGMENT_SWITCH */
    {LS::kSegment, LF::kHalfBits, false, BuildBits, false, CheckSwitchKind, PlanSwitchKind, kRefused},
    /* 10 SEGMENT_COL_SHUFFLE */
    {LS::kSegment, LF::kPermutation, false, BuildSegmentCols, true, CheckGroupKind, PlanGroupKind, kBadWindow},
    /* 11 SEGMENT_NEG */
    {LS::kSegment, LF::kHalfBits, false, BuildBits, false, CheckNegKind, PlanNegKind, kBadWindow},
    /* 12 MOE_COL_SHUFFLE */
    {LS::kMoe, LF::kPermutation, false, BuildMoe, true, CheckGroupKind, PlanGroupKind, kRefused},
    /* 13 RESHAPE_SHUFFLE */
    {LS::kCustom, LF::kPermutation, true, BuildReshape, true, CheckReshapeKind, PlanReshapeKind, 0},
    /* 14 VL_COL_SHUFFLE */
    {LS::kVl, LF::kPermutation, false, BuildVl, true, CheckGroupKind, PlanGroupKind, kRefused},
};
static_assert(std::size(kKinds) == kMaxKind + 1);
static_assert(std::size(kObfKindFacts) == std::size(kKinds));

// The table agrees with the kinds' published facts, so a tool that plans
// from those refuses what this table refuses.
constexpr bool LengthAgrees(LengthSource own, ObfLengthSource published)
{
    switch (own) {
    case LS::kRows:
        return published == ObfLengthSource::kRows;
    case LS::kColsOrCustom:
        return published == ObfLengthSource::kColsOrCustom;
    case LS::kCustom:
        return published == ObfLengthSource::kCustom;
    case LS::kCols:
        return published == ObfLengthSource::kCols;
    case LS::kSegment:
        return published == ObfLengthSource::kSegment;
    case LS::kMoe:
        return published == ObfLengthSource::kMoe;
    case LS::kVl:
        return published == ObfLengthSource::kVl;
    case LS::kNone:
        break;
    }
    return false;
}

// The copying kinds' window is the shape check's own bound (CheckLayer).
constexpr bool ChecksWindow(SizeCheck check)
{
    return check == CheckWindowKind || check == CheckCopyKind;
}

constexpr bool AxisAgrees(SizeCheck check, ObfAxisFit fit)
{
    switch (fit) {
    case ObfAxisFit::kWindow:
        return ChecksWindow(check);
    case ObfAxisFit::kMergedWindow:
        return check == CheckReshapeKind;
    case ObfAxisFit::kHalf:
        return check == CheckSplitKind || check == CheckCompositeKind;
    case ObfAxisFit::kGroup:
        return check == CheckGroupKind;
    case ObfAxisFit::kTwiceGroup:
        return check == CheckNegKind || check == CheckSwitchKind;
    }
    return false;
}

constexpr bool AgreesWithFacts(uint32_t kind)
{
    const KindInfo &info = kKinds[kind];
    const ObfKindFacts &facts = kObfKindFacts[kind];
    // Kind 8 has no list of its own: its length and blocks are kind 3's.
    const KindInfo &lists = info.form == LF::kNone ? kKinds[COL_SHUFFLE_ADD_IN] : info;
    return LengthAgrees(lists.length, facts.length) && facts.blockWise == (lists.form == LF::kBlocks) &&
           facts.halfList == (lists.form == LF::kHalfBits) && facts.takesStart == ChecksWindow(info.checkSize) &&
           AxisAgrees(info.checkSize, facts.axis);
}

constexpr bool AllAgreeWithFacts()
{
    for (uint32_t kind = 0; kind <= kMaxKind; ++kind) {
        if (!AgreesWithFacts(kind)) {
            return false;
        }
    }
    return true;
}
static_assert(AllAgreeWithFacts(), "the kind table and kObfKindFacts disagree");

}  // namespace

const KindInfo *KindOf(uint32_t kind)
{
    return kind <= kMaxKind ? &kKinds[kind] : nullptr;
}

uint32_t ListLength(const KindInfo &info, const ObfConfig &config, const ObfOperation &op, bool custom)
{
    // A non-positive customLen gives no length of its own (0, refused).
    const uint32_t own = custom ? static_cast<uint32_t>(op.customLen) : 0;
    switch (info.length) {
    case LengthSource::kRows:
        return config.rowNum;
    case LengthSource::kColsOrCustom:
        return custom ? own : config.colNum;
    case LengthSource::kCustom:
        return own;
    case LengthSource::kCols:
        return config.colNum;
    case LengthSource::kSegment:
        if (config.segmentLen != 0) {
            return config.segmentLen;
        }
        return config.segmentDivisor != 0 ? config.colNum / config.segmentDivisor : 0;
    case LengthSource::kMoe:
        if (custom) {
            return own;
        }
        return config.moeColNumOverride != 0 ? config.moeColNumOverride : config.moeColNum;
    case LengthSource::kVl:
        return config.vlColNum;
    case LengthSource::kNone:
        return 0;
    }
    return 0;
}

namespace {

// ExpectedSize is the size the kind's builder gives its list of length n on
// this object, known before anything is drawn: a permutation of words the
// seed cannot give is empty, a block-wise list has whole blocks only.
[[nodiscard]] uint64_t ExpectedSize(const WeightObfuscator &self, const KindInfo &info, uint32_t n)
{
    switch (info.form) {
    case ListForm::kPermutation:
        return self.WordsAvailable(n, info.fixedAddIn) ? n : 0;
    case ListForm::kHalfBits:
        return self.WordsAvailable(n / 2, info.fixedAddIn) ? n / 2 : 0;
    case ListForm::kBlocks: {
        const uint32_t blocks = self.Config().blockNum;
        return blocks == 0 ? 0 : uint64_t{blocks} * (n / blocks);
    }
    case ListForm::kNone:
        break;
    }
    return 0;
}

// A shape with a size of 0 holds no element: no list can move a byte, so none
// is built (its length may run to 2^30 on a tensor of one byte). The plan of
// no slices copies the whole tensor; kind 9 keeps its refusal of a tensor that
// is not exactly the shape, which its bit list of m >= 2 always triggers.
[[nodiscard]] Status PlanWithoutElements(const PlanContext &ctx, uint64_t m, Prepared &prepared)
{
    KESTREL_ENSURE(ctx.op.obfType != SEGMENT_SWITCH || m < 2, KESTREL_REFUSED);
    prepared.planned.plan = CopyPlan(AxisView{0, 0, 1, ctx.geometry.view.elemSize});
    return KESTREL_OK;
}

// The composite's lists: those of kinds 3 and 7 for the same length, under
// their own cache keys (operations of those kinds share them), composed
// once per direction and kept under the key of kind 8.
[[nodiscard]] Status PrepareComposite(const WeightObfuscator &self, const PlanContext &ctx, Prepared &prepared)
{
    const ObfOperation &op = ctx.op;
    const bool custom = IsCustom(op);
    const KindInfo &split = *KindOf(COL_SHUFFLE_ADD_IN);
    const KindInfo &window = *KindOf(COL_SHUFFLE_COEFFICIENT);
    const uint32_t n = ListLength(split, self.Config(), op, custom);
    KESTREL_ENSURE(n != 0, KESTREL_REFUSED);
    const uint64_t m = ExpectedSize(self, split, n);
    KESTREL_GUARD(CheckLayer(ctx.tensorBytes, m, op));
    KESTREL_ENSURE(ctx.geometry.FitsIn(ctx.tensorBytes), KESTREL_REFUSED);
    KESTREL_GUARD(CheckComposite(ctx, m));
    if (ctx.geometry.shapeBytes == 0) {
        return PlanWithoutElements(ctx, m, prepared);
    }

    const CacheKey key{MTP_COL_SHUFFLE_COEFFICIENT, custom, n};
    ListCache &cache = Access::Of(self).cache;
    SharedList composed = cache.Applied(key);
    if (composed == nullptr) {
        ObfOperation asKind = op;
        asKind.obfType = COL_SHUFFLE_ADD_IN;
        SharedList a;
        KESTREL_GUARD(AppliedList(self, split, asKind, custom, n, a));
        asKind.obfType = COL_SHUFFLE_COEFFICIENT;
        SharedList b;
        KESTREL_GUARD(AppliedList(self, window, asKind, custom, n, b));
        KESTREL_GUARD(CheckLayer(ctx.tensorBytes, a->size(), op));
        KESTREL_GUARD(CheckLayer(ctx.tensorBytes, b->size(), op));
        KESTREL_GUARD(CheckCompositeLists(ctx, *a, *b));
        composed = cache.KeepApplied(key, std::make_shared<const std::vector<uint32_t>>(
                                              ComposeLists(*a, *b, ctx.geometry.view.axisLen, ctx.obfuscate)));
    }
    KESTREL_ENSURE(composed->size() == ctx.geometry.view.axisLen, KESTREL_REFUSED);
    prepared.list = composed;
    prepared.planned.plan = GatherPlan{ctx.geometry.view, 0, ctx.geometry.view.axisLen, 1, *composed, {}};
    return KESTREL_OK;
}

}  // namespace

Status Prepare(const WeightObfuscator &self, const ObfOperation &op, size_t tensorBytes, Prepared &prepared)
{
    const KindInfo *info = KindOf(op.obfType);
    KESTREL_ENSURE(info != nullptr, KESTREL_REFUSED);
    // Before anything else: a negative start must not widen the list-length
    // guard of the shape check (see CheckLayer).
    KESTREL_ENSURE(op.startIdx >= 0, KESTREL_REFUSED);
    const PlanContext ctx = ContextOf(self, op, tensorBytes);
    if (info->form == ListForm::kNone) {
        return PrepareComposite(self, ctx, prepared);
    }
    const bool custom = IsCustom(op);
    const uint32_t n = ListLength(*info, self.Config(), op, custom);
    KESTREL_ENSURE(n != 0, KESTREL_REFUSED);
    // Everything the list's size decides is refused before the list is
    // built: a refusal costs no draw and leaves nothing in the cache.
    const uint64_t m = ExpectedSize(self, *info, n);
    KESTREL_GUARD(CheckLayer(tensorBytes, m, op));
    KESTREL_ENSURE(ctx.geometry.FitsIn(tensorBytes), KESTREL_REFUSED);
    KESTREL_GUARD(info->checkSize(ctx, m, info->notMultiple));
    if (ctx.geometry.shapeBytes == 0) {
        return PlanWithoutElements(ctx, m, prepared);
    }

    SharedList list;
    KESTREL_GUARD(AppliedList(self, *info, op, custom, n, list));
    // The same check on the list itself: an inverse that is no permutation
    // is empty.
    KESTREL_GUARD(CheckLayer(tensorBytes, list->size(), op));
    KESTREL_GUARD(info->plan(ctx, *list, info->notMultiple, prepared.planned));
    prepared.list = std::move(list);
    return KESTREL_OK;
}

Status RunTransform(const WeightObfuscator &self, const ObfOperation &op, std::span<const uint32_t> list,
                    std::span<const uint8_t> in, std::span<uint8_t> out)
{
    const KindInfo *info = KindOf(op.obfType);
    KESTREL_ENSURE(info != nullptr && info->plan != nullptr, KESTREL_REFUSED);
    const PlanContext ctx = ContextOf(self, op, in.size());
    Planned planned;
    const Status status = info->plan(ctx, list, info->notMultiple, planned);
    KESTREL_ENSURE(status != kNoOutput, KESTREL_OBF_LENGTH_MISMATCH);
    KESTREL_GUARD(status);
    // The exported road fences short tensors already; this keeps the kernel
    // within the buffers whatever the caller did.
    KESTREL_ENSURE(out.size() == in.size() && GeometryAlong(planned.plan.view).FitsIn(in.size()), KESTREL_REFUSED);
    RunGather(planned.plan, in, out);
    return KESTREL_OK;
}

Status RunPlanned(const Planned &planned, const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    KESTREL_ENSURE(GeometryAlong(planned.plan.view).FitsIn(in.size()), KESTREL_REFUSED);
    if (&in == &out) {
        const std::vector<uint8_t> source(in);
        RunGather(planned.plan, source, out);
        return KESTREL_OK;
    }
    out.resize(in.size());
    RunGather(planned.plan, in, out);
    return KESTREL_OK;
}

}  // namespace kestrel::obf
