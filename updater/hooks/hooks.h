// Upgrade hooks: the pre- and post-hook tables and their runner.
#pragma once

// Runs the pre-hook table (kind 1) or the post-hook table (any other kind).
// 0, or for pre-hooks the result of the first hard hook that failed.
[[nodiscard]] int RunHooks(int kind);
