// What the storage of every platform shares.
#include "storage.h"

bool same_identity(const file_identity &a, const file_identity &b)
{
	return a.volume == b.volume && a.index == b.index;
}

bool identity_before(const file_identity &a, const file_identity &b)
{
	return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
}
