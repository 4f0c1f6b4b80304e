#pragma once

// What became of one queued part in an upload step: stored or finished with (kDone), to be
// tried again after its backoff (kRetry), or waiting for a session, a pause or the next day
// with nothing failed (kNoSession).
enum class UploadOutcome { kDone, kRetry, kNoSession };
