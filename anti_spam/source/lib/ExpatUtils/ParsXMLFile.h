#pragma once

// Reads an XML document into an XMLTag tree and writes such a tree back. Results are engine
// error codes: 0, 3 no memory, 4 read, 5 write, 16 any parse or validation failure. The error
// text, when given, is emptied first; failure texts are appended to it, separated by ", ".
//
// expat hands over text as UTF-8 whatever the document declares. With target code page 0 the
// text stays UTF-8 (the tags say 22); any other target is converted from UTF-8.

#include <stdint.h>
#include <stdio.h>

#include "XMLTag.h"

struct dynamic_context_t;

int ParseXmlBuffer(const VEXAllocator* allocator, const dynamic_context_t* codepages, const char* data,
                   int64_t length, XMLTag* root, TEString<char>* error, int32_t target);
int ParseXmlFile(const VEXAllocator* allocator, const dynamic_context_t* codepages, const char* path, XMLTag* root,
                 TEString<char>* error, int32_t target);
int WriteXmlFile(const VEXAllocator* allocator, const dynamic_context_t* codepages, const char* path,
                 const XMLTag* root, TEString<char>* error);
int WriteXmlTag(const VEXAllocator* allocator, const dynamic_context_t* codepages, const XMLTag* tag, FILE* stream,
                int depth, TEString<char>* error, int32_t target);

// Replaces every occurrence left to right, searching on after the inserted text. False when
// the string could not grow (logged; the replacements so far stay).
bool TEStringReplaceAll(TEString<char>* text, const char* from, const char* to);
// &, <, > and " as entities, in that order.
bool EscapeXmlText(TEString<char>* text);
