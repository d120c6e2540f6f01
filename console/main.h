#pragma once
// Program entry shared by both editions: start-up, then the event loop. Returns the exit status.
int vek_main();
