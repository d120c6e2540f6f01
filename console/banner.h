#pragma once
// The start-up banner: 17 lines drawn with '#', '/' and spaces, then a line feed.
void startup();
