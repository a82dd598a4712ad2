/*
 * Buffered bytes can still fail at the flush or the close, so output counts as written only after
 * such checks.
 */
#include "core/written.h"
#include "platform/storage.h"

bool close_written(std::FILE *stream, bool whole, failure *why)
{
	// ferror must be asked before fclose, which ends the stream's life.
	const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
	const bool closed = std::fclose(stream) == 0;
	if (whole && !(flushed && closed))
		*why = system_failure();
	return whole && flushed && closed;
}

bool listing_written()
{
	return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

void close_read_streams(std::FILE *streams[], std::size_t count)
{
	for (std::size_t i = 0; i < count; i++) {
		if (streams[i] != nullptr)
			(void)std::fclose(streams[i]);
		streams[i] = nullptr;
	}
}
