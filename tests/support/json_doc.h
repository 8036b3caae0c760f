// Owns a parsed JSON document for a test; moves, never copies.
#pragma once
#include <cjson/cJSON.h>

#include <string>

struct JsonDoc {
  cJSON *doc = nullptr;
  explicit JsonDoc(cJSON *owned) : doc(owned) {}
  explicit JsonDoc(const std::string &text) : doc(cJSON_Parse(text.c_str())) {}
  JsonDoc(JsonDoc &&other) noexcept : doc(other.doc) { other.doc = nullptr; }
  JsonDoc(const JsonDoc &) = delete;
  JsonDoc &operator=(const JsonDoc &) = delete;
  ~JsonDoc() { cJSON_Delete(doc); }
  const cJSON *operator[](const char *name) const { return cJSON_GetObjectItemCaseSensitive(doc, name); }
};
