#pragma once
// The two editions differ only in menu option 2: the Minter generates pairing codes, the Receptor
// takes them. The edition is fixed when an executable is built: each entry point defines this.
enum class Edition { Receptor, Minter };
Edition current_edition();
