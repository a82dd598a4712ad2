// The new layout of a table whose files change size, and the move.
#include "core/repack_plan.h"

#include <algorithm>
#include <cstring>

constexpr auto SPACE_END = static_cast<std::int64_t>(IMAGE_SPACE_SIZE);

std::uint64_t room_after(const unsigned char *space, std::int64_t from)
{
	auto at = from < 0 ? 0 : from;
	while (at < SPACE_END && space[at] == 0)
		at++;
	return at > from ? static_cast<std::uint64_t>(at - from) : 0;
}

// The old table as the walk reads it: the entries, where the walk ends, and
// the first number outside the space, if any.
static bool read_old_table(const unsigned char *space, repack_plan *plan)
{
	for (std::size_t k = 0; k < OFFSET_TABLE_ENTRIES; k++) {
		plan->old_entry[k] = get_be32(space + OFFSET_TABLE_POS + 4 * k);
		plan->entry[k] = plan->old_entry[k];
	}
	plan->walk_end = OFFSET_TABLE_ENTRIES - 1;
	for (std::size_t k = 0; k + 1 < OFFSET_TABLE_ENTRIES; k++) {
		const std::int64_t start = plan->old_entry[k];
		const std::int64_t end = plan->old_entry[k + 1];
		if (end < start) {
			plan->walk_end = k;
			break;
		}
		if (start != end && (start < 0 || end > SPACE_END)) {
			plan->refusal = REPACK_BAD_OFFSETS;
			return false;
		}
	}
	plan->old_end = plan->old_entry[plan->walk_end];
	return true;
}

// A number of the walk with a file: not empty, and before the walk ends.
static bool holds_a_file(const repack_plan &plan, std::size_t k)
{
	return k < plan.walk_end && plan.old_entry[k] != plan.old_entry[k + 1];
}

std::uint64_t old_length(const repack_plan &plan, std::size_t k)
{
	return static_cast<std::uint64_t>(plan.old_entry[k + 1] - plan.old_entry[k]);
}

bool keeps_length(const repack_plan &plan, std::size_t k)
{
	return plan.length[k] == old_length(plan, k);
}

// The largest power of two, up to a sector, that divides every start.
static std::size_t alignment_of(const repack_plan &plan)
{
	std::size_t alignment = LARGEST_ALIGNMENT;
	for (std::size_t k = 0; k < plan.walk_end; k++)
		while (holds_a_file(plan, k) &&
		       static_cast<std::uint64_t>(plan.old_entry[k]) % alignment != 0)
			alignment /= 2;
	return alignment;
}

// The new entries: each file's place is its old one when its length stays,
// else its new length rounded up to the alignment. An empty number given a
// file is resized from 0 bytes. The last file takes no more than its bytes,
// since nothing starts after it: the old table's last, or a number after it
// that is given a file, and then the old last's place is rounded up too, so
// that the new one starts on a boundary.
static void place_files(const std::uint64_t sizes[], repack_plan *plan)
{
	std::size_t last = OFFSET_TABLE_ENTRIES;
	std::size_t filled = OFFSET_TABLE_ENTRIES;
	for (std::size_t k = 0; k < plan->walk_end; k++) {
		if (holds_a_file(*plan, k))
			last = k;
		else if (sizes[k] != KEEP_LENGTH && sizes[k] > 0)
			filled = k;
	}
	const bool filled_after =
		filled != OFFSET_TABLE_ENTRIES && (last == OFFSET_TABLE_ENTRIES || filled > last);
	plan->exact = filled_after ? filled : last;
	for (std::size_t k = 0; k < plan->walk_end; k++) {
		const std::uint64_t kept = old_length(*plan, k);
		const std::uint64_t length = sizes[k] != KEEP_LENGTH ? sizes[k] : kept;
		std::uint64_t place = length;
		if (k != plan->exact && (length != kept || (filled_after && k == last)))
			place = (length + plan->alignment - 1) / plan->alignment * plan->alignment;
		plan->length[k] = length;
		plan->placed =
			place > UINT64_MAX - plan->placed ? UINT64_MAX : plan->placed + place;
		// The space bounds every place, so the sum can't overflow.
		plan->entry[k + 1] =
			plan->entry[k] + static_cast<std::int64_t>(place > IMAGE_SPACE_SIZE
									   ? IMAGE_SPACE_SIZE + 1
									   : place);
	}
	for (std::size_t k = plan->walk_end; k < OFFSET_TABLE_ENTRIES; k++)
		plan->length[k] = 0;
	plan->new_end = plan->entry[plan->walk_end];
}

// Whether the plan moves or resizes anything at all.
static bool plan_changes_layout(const repack_plan &plan)
{
	for (std::size_t k = 0; k < OFFSET_TABLE_ENTRIES; k++)
		if (plan.entry[k] != plan.old_entry[k])
			return true;
	return false;
}

// The fewest bytes the resized files must lose for their places to lose
// `over` bytes. A place rounded up to the alignment loses a whole step once
// its file loses what lies past its last boundary, then a step for each
// step of bytes; the last file's place loses a byte for each byte. The
// cheapest steps go first.
static std::uint64_t shrink_for(const repack_plan &plan, std::uint64_t over)
{
	const std::uint64_t step = plan.alignment;
	std::uint64_t past_boundary[OFFSET_TABLE_ENTRIES];
	std::size_t rounded = 0;
	bool last_resized = false;
	for (std::size_t k = 0; k < plan.walk_end; k++) {
		if (keeps_length(plan, k) || plan.length[k] == 0)
			continue;
		if (k == plan.exact)
			last_resized = true;
		else if (plan.length[k] % step != 0)
			past_boundary[rounded++] = plan.length[k] % step;
	}
	std::sort(past_boundary, past_boundary + rounded);
	std::uint64_t lost = 0;
	for (std::size_t i = 0; i < rounded && over > 0; i++) {
		if (last_resized && over < past_boundary[i])
			break;
		lost += past_boundary[i];
		over = over > step ? over - step : 0;
	}
	if (over > 0)
		lost += last_resized ? over : (over + step - 1) / step * step;
	return lost;
}
// The refusals of a layout that the space can't hold as planned.
static repack_refusal judge(const unsigned char *space, repack_plan *plan)
{
	const auto old_placed = static_cast<std::uint64_t>(plan->old_end - plan->old_entry[0]);
	if (plan->new_end > plan->old_end) {
		plan->needed = plan->placed - old_placed;
		plan->free = room_after(space, plan->old_end);
		if (plan->new_end > SPACE_END || plan->free < plan->needed) {
			const std::uint64_t over =
				plan->needed > plan->free ? plan->needed - plan->free : 1;
			plan->shrink = shrink_for(*plan, over);
			return REPACK_NO_ROOM;
		}
	}
	if (!plan_changes_layout(*plan))
		return REPACK_FITS;
	const std::int64_t files_end =
		plan->new_end > plan->old_end ? plan->new_end : plan->old_end;
	if (plan->old_entry[0] < static_cast<std::int64_t>(OFFSET_TABLE_END) &&
	    files_end > static_cast<std::int64_t>(OFFSET_TABLE_POS))
		return REPACK_TABLE_IN_THE_WAY;
	if (plan->walk_end + 1 < OFFSET_TABLE_ENTRIES &&
	    plan->new_end <= plan->old_entry[plan->walk_end + 1])
		return REPACK_WALK_RUNS_ON;
	return REPACK_FITS;
}

repack_plan plan_repack(const unsigned char *space, const std::uint64_t sizes[OFFSET_TABLE_ENTRIES])
{
	repack_plan plan{};
	plan.refusal = REPACK_FITS;
	if (!read_old_table(space, &plan))
		return plan;
	plan.alignment = alignment_of(plan);
	place_files(sizes, &plan);
	plan.refusal = judge(space, &plan);
	return plan;
}

// Whether number k keeps its bytes and moves as one block.
static bool moves_whole(const repack_plan &plan, std::size_t k)
{
	return holds_a_file(plan, k) && keeps_length(plan, k) && plan.entry[k] != plan.old_entry[k];
}

static void move_file(unsigned char *space, const repack_plan &plan, std::size_t k)
{
	std::memmove(space + plan.entry[k], space + plan.old_entry[k], plan.length[k]);
}

void apply_repack(unsigned char *space, const repack_plan &plan)
{
	// The places keep their order and never overlap: files moving down go
	// first from the front, then files moving up from the back, so that
	// none lands on bytes still to move.
	for (std::size_t k = 0; k < plan.walk_end; k++)
		if (moves_whole(plan, k) && plan.entry[k] < plan.old_entry[k])
			move_file(space, plan, k);
	for (std::size_t k = plan.walk_end; k-- > 0;)
		if (moves_whole(plan, k) && plan.entry[k] > plan.old_entry[k])
			move_file(space, plan, k);
	for (std::size_t k = 0; k < plan.walk_end; k++) {
		if (plan.entry[k + 1] == plan.entry[k])
			continue;
		// A resized or filled file's place is all zeros until its bytes
		// come; a kept one's only past its bytes.
		const std::int64_t from =
			plan.entry[k] +
			(keeps_length(plan, k) ? static_cast<std::int64_t>(plan.length[k]) : 0);
		std::memset(space + from, 0, static_cast<std::size_t>(plan.entry[k + 1] - from));
	}
	if (plan.new_end < plan.old_end)
		std::memset(space + plan.new_end, 0,
			    static_cast<std::size_t>(plan.old_end - plan.new_end));
	for (std::size_t k = 0; k <= plan.walk_end && k < OFFSET_TABLE_ENTRIES; k++) {
		const auto value = static_cast<std::uint32_t>(plan.entry[k]);
		unsigned char *at = space + OFFSET_TABLE_POS + 4 * k;
		at[0] = static_cast<unsigned char>(value >> 24);
		at[1] = static_cast<unsigned char>(value >> 16);
		at[2] = static_cast<unsigned char>(value >> 8);
		at[3] = static_cast<unsigned char>(value);
	}
}
