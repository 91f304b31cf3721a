#pragma once

// A dot and the suffix, lower case. The top-level order does not matter; in the second-level list
// the first match decides (".co.im" comes before ".lkd.co.im").
extern const char* const kTopLevelSuffixes[292];
extern const char* const kSecondLevelSuffixes[990];
