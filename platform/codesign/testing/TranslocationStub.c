/* A stand-in of the platform security library's two relocation lookups, for tests. A path
 * "/AppTranslocation/<id>/d/<name>" is relocated; its original is "/Applications/<name>", except
 * for names starting with "lost", whose original cannot be found. */
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

static const char kPrefix[] = "/AppTranslocation/";

static const char *relocatedName(const char *path) {
  if (strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return NULL;
  const char *d = strstr(path + sizeof kPrefix - 1, "/d/");
  return d ? d + 3 : NULL;
}

bool SecTranslocateIsTranslocatedURL(const char *path, bool *isTranslocated, char **error) {
  (void)error;
  *isTranslocated = relocatedName(path) != NULL;
  return true;
}

char *SecTranslocateCreateOriginalPathForURL(const char *path, char **error) {
  const char *name = relocatedName(path);
  if (!name || strncmp(name, "lost", 4) == 0) {
    if (error) *error = strdup("The original location is unknown.");
    return NULL;
  }
  char *original = malloc(strlen("/Applications/") + strlen(name) + 1);
  strcpy(original, "/Applications/");
  strcat(original, name);
  return original;
}
