#include "core/walk_facts.h"
#include "core/repack_plan.h"

#include <algorithm>
#include <iterator>

// What the walk carries: the facts so far, and the caller's own action.
struct gathering {
	walk_facts *facts;
	file_action action;
	void *context;
};

static bool gather(void *context, const char *name, std::size_t start, std::size_t length)
{
	gathering &on = *static_cast<gathering *>(context);
	on.facts->insert_takes[number_of_file(name)] = true;
	on.facts->last_end = start + length;
	return on.action == nullptr || on.action(on.context, name, start, length);
}

walk_facts walk_gathering_facts(file_action action, void *context)
{
	walk_facts facts{};
	gathering on{&facts, action, context};
	facts.ending = walk_offset_table(gather, &on);
	facts.after = IMAGE_SPACE_SIZE - facts.last_end;
	facts.free = room_after(image_space(), static_cast<std::int64_t>(facts.last_end));
	// A walk that went through to its end takes every number up to fe.
	const std::size_t walk_end =
		facts.ending.descended ? facts.ending.number : OFFSET_TABLE_ENTRIES - 1;
	std::fill(std::begin(facts.repack_takes), std::begin(facts.repack_takes) + walk_end, true);
	return facts;
}
