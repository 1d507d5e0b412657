/*
 * Keeps a growable array of fixed-size elements stored by value, with optional callbacks from the
 * template for copying an element in and destroying it. The list owns its storage, and destroying
 * it also nulls the caller's pointer.
 */
#include <string.h>

#include "nexa/cg/nexa_cg.h"
#include "nexa/nexa_base.h"

nexa_list* nexa_list_create(const nexa_list_template* t) {
  if (!t || t->element_size == 0)
    return nullptr;
  auto* list = static_cast<nexa_list*>(nexa_calloc_array(1, sizeof(nexa_list)));
  if (!list)
    return nullptr;
  list->element_size = t->element_size;
  list->copy = t->copy;
  list->destroy = t->destroy;
  return list;
}

int nexa_list_push(nexa_list* list, const void* element) {
  if (!list || !element)
    return NEXA_RET_ERR_PARA;
  // Capacity runs 8, 16, 32 and so on. The fields are updated only after the byte count has passed
  // the overflow check and the allocation has succeeded, so a failed push leaves pointer, capacity
  // and count as they were.
  if (list->count >= list->capacity) {
    int64_t capacity = list->capacity == 0 ? 8 : list->capacity * 2;
    while (capacity <= list->count)
      capacity *= 2;
    int64_t bytes;
    if (__builtin_mul_overflow(
            capacity, static_cast<int64_t>(list->element_size), &bytes))
      return NEXA_RET_ERR_MEM;
    void* data = nexa_realloc(list->data, bytes);
    if (!data)
      return NEXA_RET_ERR_MEM;
    list->data = data;
    list->capacity = capacity;
  }
  char* slot =
      static_cast<char*>(list->data) + list->count * list->element_size;
  if (list->copy)
    list->copy(slot, element, static_cast<uint32_t>(list->element_size));
  else
    memcpy(slot, element, list->element_size);
  ++list->count;
  return NEXA_RET_OK;
}

int nexa_list_destroy(nexa_list** list) {
  if (!list || !*list)
    return NEXA_RET_ERR_PARA;
  nexa_list* l = *list;
  if (l->destroy) {
    for (int64_t i = 0; i < l->count; ++i)
      l->destroy(static_cast<char*>(l->data) + i * l->element_size);
  }
  nexa_free(l->data);
  nexa_free(l);
  *list = nullptr;
  return NEXA_RET_OK;
}
