// High-availability status.
#pragma once

// 1 when a high-availability cluster runs on this unit, else 0.
[[nodiscard]] int HAIsRunning();
