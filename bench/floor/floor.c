/*
 * The floor of the benchmark: the endpoint functions written in C as
 * tightly as the C API allows, to show the least work one call can do.
 *
 * Each function is a METH_FASTCALL | METH_KEYWORDS builtin of this module
 * and does what its request needs and nothing else, by the cheapest route
 * for each step.  The steps are written here once for each shape they take
 * (binding, the tests, a fixed path, an int id's path, an encoded name's,
 * the client calls, a mapping of one key, a model, a list of them, a str
 * result); each endpoint is composed of them from its row in floor_rows.h,
 * which bench/rows.py writes into build/bench from the project's rows.  The
 * routes:
 *  - binding: a call that passes exactly the parameters by position reads
 *    the caller's argument vector as it is, and one that passes just the
 *    required ones (a listing, an update from the index) leaves out what
 *    the defaults make needless; other calls are bound into a local array,
 *    keywords matched by identity first, starting at the parameter after the
 *    last match;
 *  - tests: one exact type check, and only a value that fails it goes on to
 *    the number check and conversion;
 *  - module globals (API_VERSION, the model classes) are read at every use
 *    through a cache that holds while the module namespace is unchanged (its
 *    version tag on 3.11, a dict watcher's count from 3.12);
 *  - paths: when API_VERSION is an ASCII str and the id an int of one
 *    internal digit (any connector name: its percent-encoding is ASCII), the
 *    path is written straight into one new compact ASCII str, its literal
 *    pieces compile-time constants; anything else takes the general joining,
 *    one allocation of the final length and width;
 *  - the client's method is called as PyObject_VectorcallMethod calls it,
 *    keyword names in prebuilt tuples: up to 3.12 by its own lookup
 *    (_PyObject_GetMethod, in the headers there) and a direct call of the
 *    method's vectorcall function, from 3.13 by PyObject_VectorcallMethod;
 *    model_validate by its vectorcall function, as the interpreter's own
 *    specialised calls do (PyObject_Vectorcall adds a check of the result);
 *  - a listing is built into a list reserved at the data's length, the model
 *    class looked up and model_validate read again for every item.
 * Failures are plain exceptions: no traceback entries, no code objects, no
 * function type of its own.  "Cheapest" is within what the headers offer an
 * extension on each version (the interpreter's internal headers are not
 * used): nothing here can be beaten by an honest implementation of the same
 * requests.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <string.h>

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#define COLD __attribute__((cold, noinline))

/* ------------------------------------------------------------------ */
/* Names made once at import                                           */

static PyObject *module_dict; /* this module's namespace (strong) */
static PyObject *builtins;    /* the builtins module (strong) */

static PyObject *s_API_VERSION;
static PyObject *s_model_validate, *s_value, *s_empty, *s_true;
static PyObject *s_get, *s_post, *s_patch, *s_delete;
static PyObject *kw_params, *kw_json; /* ("params",), ("json",) */

/* RFC 3986 unreserved bytes: letters, digits and "-._~" */
static unsigned char unreserved[256];

/* ------------------------------------------------------------------ */
/* Has the module namespace changed?                                   */

#if PY_VERSION_HEX < 0x030C0000
/* 3.11: the dictionary's version tag changes with every change. */
static int namespace_watched = 1;
static inline uint64_t
namespace_version(void)
{
    return ((PyDictObject *)module_dict)->ma_version_tag;
}
#else
/* 3.12+: a dict watcher counts the changes. */
static int namespace_watched = 0;
static uint64_t namespace_changes = 1;
static inline uint64_t
namespace_version(void)
{
    return namespace_changes;
}
static int
namespace_changed(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *value)
{
    (void)event, (void)dict, (void)key, (void)value;
    namespace_changes++;
    return 0;
}
#endif

/* ------------------------------------------------------------------ */
/* Module-global lookup                                                */

typedef struct {
    PyObject **name;
    uint64_t version; /* of the namespace when value was read; 0: nothing kept */
    PyObject *value;  /* borrowed from the namespace */
} Global;

/* A fresh lookup: the namespace (an error there is discarded), then
   builtins; NameError when bound nowhere.  New reference. */
COLD static PyObject *
global_lookup(Global *g)
{
    PyObject *name = *g->name;
    uint64_t version = namespace_version();
    PyObject *value = PyDict_GetItemWithError(module_dict, name);
    if (value != NULL) {
        if (namespace_watched && namespace_version() == version) {
            g->version = version;
            g->value = value;
        }
        return Py_NewRef(value);
    }
    PyErr_Clear();
    g->version = 0;
    value = PyObject_GetAttr(builtins, name);
    if (value == NULL && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

/* New reference. */
static inline PyObject *
global_get(Global *g)
{
    /* a namespace version is never 0, so nothing kept never matches */
    if (LIKELY(g->version == namespace_version())) {
        return Py_NewRef(g->value);
    }
    return global_lookup(g);
}

/* API_VERSION, with its characters when it is an exact ASCII str. */
static Global api_version = {&s_API_VERSION, 0, NULL};
static uint64_t api_ascii_version; /* namespace version the three below hold for */
static const char *api_ascii;
static Py_ssize_t api_ascii_len;
static char api_ascii8[8]; /* its characters padded, when no more than 8 */

/* Looks API_VERSION up.  1: an ASCII str found in the namespace, now kept;
   0: anything else, handed over in *api (a new reference) for the general
   path; -1: the lookup failed. */
COLD static int
api_text_lookup(PyObject **api)
{
    PyObject *value = global_get(&api_version);
    if (value == NULL) {
        return -1;
    }
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value) && api_version.version != 0) {
        /* kept while the namespace, which holds the str, is unchanged */
        api_ascii_version = api_version.version;
        api_ascii = (const char *)PyUnicode_1BYTE_DATA(value);
        api_ascii_len = PyUnicode_GET_LENGTH(value);
        memset(api_ascii8, 0, 8);
        memcpy(api_ascii8, api_ascii, (size_t)(api_ascii_len < 8 ? api_ascii_len : 8));
        Py_DECREF(value);
        return 1;
    }
    *api = value;
    return 0;
}

/* 1 when API_VERSION is the ASCII str kept in api_ascii; see above. */
static inline int
api_text(PyObject **api)
{
    if (LIKELY(api_ascii_version == namespace_version())) {
        return 1;
    }
    return api_text_lookup(api);
}

/* ------------------------------------------------------------------ */
/* Call binding (all but exact positional calls)                       */

#define MAX_PARAMS 10

typedef struct {
    const char *name;
    int required;
    int total;
    PyObject **params[MAX_PARAMS];   /* addresses of the interned names */
    PyObject **defaults[MAX_PARAMS]; /* addresses of the default values */
    PyObject *names[MAX_PARAMS + 1]; /* the names, filled in at import; NULL-ended */
} Signature;

COLD static int
count_error(const Signature *sig, Py_ssize_t given)
{
    const char *words;
    Py_ssize_t expected;
    if (sig->required == sig->total) {
        words = "exactly";
        expected = sig->total;
    }
    else if (given < sig->required) {
        words = "at least";
        expected = sig->required;
    }
    else {
        words = "at most";
        expected = sig->total;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig->name, words, expected, expected == 1 ? "" : "s", given);
    return -1;
}

/* A keyword that matched no parameter by identity. */
COLD static Py_ssize_t
match_by_text(const Signature *sig, PyObject *key, Py_ssize_t nargs)
{
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig->name);
        return -1;
    }
    for (Py_ssize_t i = nargs; i < sig->total; i++) {
        int eq = PyObject_RichCompareBool(key, *sig->params[i], Py_EQ);
        if (eq < 0) {
            return -1;
        }
        if (eq) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        int eq = PyObject_RichCompareBool(key, *sig->params[i], Py_EQ);
        if (eq < 0) {
            return -1;
        }
        if (eq) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig->name, key);
            return -1;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig->name, key);
    return -1;
}

/* Inlined in every function, so that its counts are constants. */
static inline __attribute__((always_inline)) int
bind(const Signature *sig, const int required, const int total, PyObject *const *args,
     Py_ssize_t nargs, PyObject *kwnames, PyObject **out)
{
    const Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0) {
        if (UNLIKELY(nargs < required || nargs > total)) {
            return count_error(sig, nargs);
        }
        /* total is a constant here: an unrolled loop, not a call of memcpy */
        for (int i = 0; i < total; i++) {
            out[i] = i < nargs ? args[i] : *sig->defaults[i];
        }
        return 0;
    }
    if (UNLIKELY(nargs > total)) {
        return count_error(sig, nargs);
    }
    for (int i = 0; i < total; i++) {
        if (i < nargs) {
            out[i] = args[i];
        }
    }
    /* Keywords usually come in parameter order: each is first compared with
       the name after the last one matched.  A bit per parameter bound. */
    PyObject *const *names = sig->names;
    Py_ssize_t next = nargs;
    unsigned int unbound = ((1u << total) - 1) & ~((1u << nargs) - 1);
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t found;
        if (LIKELY(names[next] == key)) {
            found = next;
        }
        else {
            found = -1;
            for (Py_ssize_t i = nargs; i < total; i++) {
                if (names[i] == key) {
                    found = i;
                    break;
                }
            }
            if (UNLIKELY(found < 0) && (found = match_by_text(sig, key, nargs)) < 0) {
                return -1;
            }
        }
        out[found] = args[nargs + k];
        unbound &= ~(1u << found);
        next = found + 1; /* names[total] is NULL: never a key */
    }
    while (unbound) {
        int i = __builtin_ctz(unbound);
        if (i < required) {
            return count_error(sig, i);
        }
        out[i] = *sig->defaults[i];
        unbound &= unbound - 1;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* Argument tests                                                      */

COLD static int
type_error(PyObject *pname, const char *expected, PyObject *value)
{
    PyErr_Format(PyExc_TypeError, "Argument '%U' has incorrect type (expected %.200s, got %.200s)",
                 pname, expected, Py_TYPE(value)->tp_name);
    return -1;
}

/* The int of a value that is not exactly an int: a new reference. */
COLD static PyObject *
convert_int(PyObject *value, PyObject *pname)
{
    if (!PyNumber_Check(value)) {
        type_error(pname, "int", value);
        return NULL;
    }
    return PyNumber_Long(value);
}

/* Coercing int test of *slot; *owned receives a conversion's new reference. */
static inline int
coerce_int(PyObject **slot, PyObject **owned, PyObject *pname)
{
    if (LIKELY(PyLong_CheckExact(*slot))) {
        return 0;
    }
    PyObject *converted = convert_int(*slot, pname);
    if (converted == NULL) {
        return -1;
    }
    *owned = *slot = converted;
    return 0;
}

static inline int
exact_str(PyObject *v, PyObject *pname)
{
    return LIKELY(PyUnicode_CheckExact(v)) ? 0 : type_error(pname, "str", v);
}

static inline int
optional_str(PyObject *v, PyObject *pname)
{
    return LIKELY(v == Py_None || PyUnicode_CheckExact(v)) ? 0 : type_error(pname, "str", v);
}

static inline int
optional_bool(PyObject *v, PyObject *pname)
{
    return LIKELY(v == Py_None || PyBool_Check(v)) ? 0 : type_error(pname, "bool", v);
}

/* ------------------------------------------------------------------ */
/* Path joining, general: any API_VERSION, any id, any name            */

enum { PIECE_ASCII, PIECE_STR, PIECE_SEGMENT };

typedef struct {
    int kind;
    const char *data;  /* ASCII text, or the UTF-8 bytes of a segment */
    Py_ssize_t len;    /* characters in the path */
    Py_ssize_t srclen; /* segment: number of UTF-8 bytes */
    PyObject *str;     /* PIECE_STR */
} Piece;

static const char hex_digits[] = "0123456789ABCDEF";

static void
piece_ascii(Piece *p, const char *text, Py_ssize_t len)
{
    p->kind = PIECE_ASCII;
    p->data = text;
    p->len = len;
    p->str = NULL;
}

/* The text of a value: an exact str as it is, the repr of an exact int or
   float, format(value, "") otherwise.  *owned receives a new reference. */
static int
piece_value(Piece *p, PyObject *value, PyObject **owned)
{
    PyObject *text;
    if (PyUnicode_CheckExact(value)) {
        text = value;
    }
    else {
        text = PyLong_CheckExact(value) || PyFloat_CheckExact(value)
                   ? PyObject_Repr(value)
                   : PyObject_Format(value, s_empty);
        if (text == NULL) {
            return -1;
        }
        *owned = text;
    }
    p->kind = PIECE_STR;
    p->str = text;
    p->len = PyUnicode_GET_LENGTH(text);
    return 0;
}

COLD static int
dot_segment(void)
{
    PyErr_SetString(PyExc_ValueError,
                    "Argument 'name' must not be empty, '.' or '..': such a name would leave the "
                    "connector's path");
    return -1;
}

static int
piece_segment(Piece *p, PyObject *name)
{
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (utf8 == NULL) {
        return -1;
    }
    if (size == 0 || (size == 1 && utf8[0] == '.') || (size == 2 && utf8[0] == '.' && utf8[1] == '.')) {
        return dot_segment();
    }
    Py_ssize_t len = 0;
    for (Py_ssize_t i = 0; i < size; i++) {
        len += unreserved[(unsigned char)utf8[i]] ? 1 : 3;
    }
    p->kind = PIECE_SEGMENT;
    p->data = utf8;
    p->srclen = size;
    p->len = len;
    p->str = NULL;
    return 0;
}

static PyObject *
join(const Piece *pieces, int count)
{
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 127;
    for (int i = 0; i < count; i++) {
        if (pieces[i].kind == PIECE_STR) {
            Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(pieces[i].str);
            if (m > maxchar) {
                maxchar = m;
            }
        }
        if (pieces[i].len > PY_SSIZE_T_MAX / 4 - 64 - total) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return NULL;
        }
        total += pieces[i].len;
    }
    PyObject *result = PyUnicode_New(total, maxchar);
    if (result == NULL) {
        return NULL;
    }
    int kind = PyUnicode_KIND(result);
    void *data = PyUnicode_DATA(result);
    Py_ssize_t pos = 0;
    for (int i = 0; i < count; i++) {
        const Piece *p = &pieces[i];
        switch (p->kind) {
        case PIECE_ASCII:
            for (Py_ssize_t j = 0; j < p->len; j++) {
                PyUnicode_WRITE(kind, data, pos++, (Py_UCS1)p->data[j]);
            }
            break;
        case PIECE_STR:
            if (PyUnicode_CopyCharacters(result, pos, p->str, 0, p->len) < 0) {
                Py_DECREF(result);
                return NULL;
            }
            pos += p->len;
            break;
        default:
            for (Py_ssize_t j = 0; j < p->srclen; j++) {
                unsigned char c = (unsigned char)p->data[j];
                if (unreserved[c]) {
                    PyUnicode_WRITE(kind, data, pos++, c);
                }
                else {
                    PyUnicode_WRITE(kind, data, pos++, '%');
                    PyUnicode_WRITE(kind, data, pos++, hex_digits[c >> 4]);
                    PyUnicode_WRITE(kind, data, pos++, hex_digits[c & 15]);
                }
            }
        }
    }
    return result;
}

/* "/api/" API_VERSION head [value-or-segment [tail]] in general.  api is
   the value of API_VERSION, a new reference that this takes over, or NULL
   when the lookup is still to be made. */
COLD static PyObject *
general_path(PyObject *api, const char *head, Py_ssize_t head_len, PyObject *value,
             PyObject *name, const char *tail, Py_ssize_t tail_len)
{
    Piece pieces[5];
    PyObject *owned[2] = {NULL, NULL};
    PyObject *result = NULL;
    int n = 0;
    if (api == NULL && (api = global_get(&api_version)) == NULL) {
        return NULL;
    }
    piece_ascii(&pieces[n++], "/api/", 5);
    if (piece_value(&pieces[n++], api, &owned[0]) < 0) {
        goto done;
    }
    piece_ascii(&pieces[n++], head, head_len);
    if (value != NULL && piece_value(&pieces[n++], value, &owned[1]) < 0) {
        goto done;
    }
    if (name != NULL && piece_segment(&pieces[n++], name) < 0) {
        goto done;
    }
    if (tail_len > 0) {
        piece_ascii(&pieces[n++], tail, tail_len);
    }
    result = join(pieces, n);
done:
    Py_XDECREF(owned[0]);
    Py_XDECREF(owned[1]);
    Py_DECREF(api);
    return result;
}

/* ------------------------------------------------------------------ */
/* Path joining, the common case: one compact ASCII str, written       */
/* straight                                                            */

/* Copies a few bytes without calling memcpy: overlapping word moves. */
static inline char *
copy_small(char *out, const char *from, Py_ssize_t n)
{
    if (n >= 8) {
        if (n > 16) {
            memcpy(out, from, (size_t)n);
            return out + n;
        }
        uint64_t a, b;
        memcpy(&a, from, 8);
        memcpy(&b, from + n - 8, 8);
        memcpy(out, &a, 8);
        memcpy(out + n - 8, &b, 8);
    }
    else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, from, 4);
        memcpy(&b, from + n - 4, 4);
        memcpy(out, &a, 4);
        memcpy(out + n - 4, &b, 4);
    }
    else if (n >= 2) {
        uint16_t a, b;
        memcpy(&a, from, 2);
        memcpy(&b, from + n - 2, 2);
        memcpy(out, &a, 2);
        memcpy(out + n - 2, &b, 2);
    }
    else if (n == 1) {
        *out = *from;
    }
    return out + n;
}

/* Writes the ASCII text of API_VERSION.  A short one is stored as one
   word: a path has at least 11 more characters after it, which overwrite
   the padding. */
static inline char *
put_api(char *out, Py_ssize_t vlen)
{
    if (LIKELY(vlen <= 8)) {
        memcpy(out, api_ascii8, 8);
        return out + vlen;
    }
    return copy_small(out, api_ascii, vlen);
}

/* A new compact ASCII str of len characters; its characters in *out. */
static inline PyObject *
new_ascii(Py_ssize_t len, char **out)
{
    PyObject *s = PyUnicode_New(len, 127);
    if (s != NULL) {
        *out = (char *)((PyASCIIObject *)s + 1);
    }
    return s;
}

#define LIT(s) s, (Py_ssize_t)(sizeof(s) - 1)
#define PUT(out, s) (memcpy((out), (s), sizeof(s) - 1), (out) += sizeof(s) - 1)

/* The value of an int of one internal digit (|value| < 2**30 on 3.11,
   a compact int from 3.12): 0 and its magnitude and sign; -1 for any other
   int. */
static inline int
small_int(PyObject *value, uint32_t *magnitude, int *negative)
{
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact((PyLongObject *)value)) {
        return -1;
    }
    Py_ssize_t x = PyUnstable_Long_CompactValue((PyLongObject *)value); /* |x| < 2**30 */
    *negative = x < 0;
    *magnitude = (uint32_t)(x < 0 ? -x : x);
#else
    Py_ssize_t size = Py_SIZE(value);
    if (size < -1 || size > 1) {
        return -1;
    }
    *magnitude = size == 0 ? 0 : ((PyLongObject *)value)->ob_digit[0];
    *negative = size < 0;
#endif
    return 0;
}

static const uint32_t powers_of_ten[10] = {
    0, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

/* The number of decimal digits of u: from its bit length. */
static inline Py_ssize_t
decimal_length(uint32_t u)
{
    int bits = 32 - __builtin_clz(u | 1);
    int t = (bits * 1233) >> 12; /* 1233 / 4096: log10(2) */
    return t + 1 - (u < powers_of_ten[t]);
}

static const char two_digits[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/* Writes the len digits of u ending at end. */
static inline void
write_decimal(char *end, uint32_t u)
{
    while (u >= 100) {
        end -= 2;
        memcpy(end, two_digits + 2 * (u % 100), 2);
        u /= 100;
    }
    if (u >= 10) {
        memcpy(end - 2, two_digits + 2 * u, 2);
    }
    else {
        end[-1] = (char)('0' + u);
    }
}

/* "/api/" API_VERSION head id tail, head and tail literals */
static inline PyObject *
id_path(const char *head, Py_ssize_t head_len, PyObject *id, const char *tail, Py_ssize_t tail_len)
{
    PyObject *api = NULL;
    uint32_t u;
    int negative;
    int ascii = api_text(&api);
    /* id is exactly an int: the coercing test made it one */
    if (UNLIKELY(ascii <= 0) || UNLIKELY(small_int(id, &u, &negative) < 0)) {
        if (ascii < 0) {
            return NULL; /* the lookup failed */
        }
        return general_path(api, head, head_len, id, NULL, tail, tail_len);
    }
    Py_ssize_t vlen = api_ascii_len;
    char *out;
    Py_ssize_t nd = decimal_length(u) + negative;
    PyObject *path = new_ascii(5 + vlen + head_len + nd + tail_len, &out);
    if (path != NULL) {
        PUT(out, "/api/");
        out = put_api(out, vlen);
        memcpy(out, head, (size_t)head_len); /* a constant length: inlined */
        out += head_len;
        *out = '-'; /* overwritten by the digits when not negative */
        out += nd;
        write_decimal(out, u);
        memcpy(out, tail, (size_t)tail_len); /* a constant length: inlined */
    }
    return path;
}

/* "/api/" API_VERSION head, head a literal */
static inline PyObject *
fixed_path(const char *head, Py_ssize_t head_len)
{
    PyObject *api = NULL;
    int ascii = api_text(&api);
    if (UNLIKELY(ascii <= 0)) {
        return ascii == 0 ? general_path(api, head, head_len, NULL, NULL, NULL, 0) : NULL;
    }
    Py_ssize_t vlen = api_ascii_len;
    char *out;
    PyObject *path = new_ascii(5 + vlen + head_len, &out);
    if (path != NULL) {
        PUT(out, "/api/");
        out = put_api(out, vlen);
        memcpy(out, head, (size_t)head_len);
    }
    return path;
}

/* "/api/" API_VERSION head name tail, the name's UTF-8 percent-encoded but
   for the unreserved bytes: all ASCII, whatever the name. */
static inline PyObject *
segment_path(const char *head, Py_ssize_t head_len, PyObject *name, const char *tail, Py_ssize_t tail_len)
{
    PyObject *api = NULL;
    int ascii = api_text(&api);
    if (UNLIKELY(ascii <= 0)) {
        return ascii == 0 ? general_path(api, head, head_len, NULL, name, tail, tail_len) : NULL;
    }
    Py_ssize_t vlen = api_ascii_len;
    const unsigned char *text;
    Py_ssize_t size;
    if (LIKELY(PyUnicode_IS_ASCII(name))) {
        text = (const unsigned char *)((PyASCIIObject *)name + 1);
        size = PyUnicode_GET_LENGTH(name);
    }
    else if ((text = (const unsigned char *)PyUnicode_AsUTF8AndSize(name, &size)) == NULL) {
        return NULL;
    }
    Py_ssize_t reserved = 0;
#pragma GCC unroll 4
    for (Py_ssize_t i = 0; i < size; i++) {
        reserved += !unreserved[text[i]];
    }
    if (UNLIKELY(size <= 2) && (size == 0 || (text[0] == '.' && text[size - 1] == '.'))) {
        /* "": the collection's own path; "." or "..": clients and proxies
           would resolve them away */
        dot_segment();
        return NULL;
    }
    char *out;
    PyObject *path = new_ascii(5 + vlen + head_len + size + 2 * reserved + tail_len, &out);
    if (UNLIKELY(path == NULL)) {
        return NULL;
    }
    PUT(out, "/api/");
    out = put_api(out, vlen);
    memcpy(out, head, (size_t)head_len); /* a constant length: inlined */
    out += head_len;
    if (LIKELY(reserved == 0)) {
        out = copy_small(out, (const char *)text, size);
    }
    else {
        for (Py_ssize_t i = 0; i < size; i++) {
            unsigned char c = text[i];
            if (unreserved[c]) {
                *out++ = (char)c;
            }
            else {
                out[0] = '%';
                out[1] = hex_digits[c >> 4];
                out[2] = hex_digits[c & 15];
                out += 3;
            }
        }
    }
    memcpy(out, tail, (size_t)tail_len); /* a constant length: inlined */
    return path;
}

/* ------------------------------------------------------------------ */
/* Client calls and models                                             */

/* PyVectorcall_Function, inline */
static inline vectorcallfunc
vectorcall_of(PyObject *callable)
{
    PyTypeObject *type = Py_TYPE(callable);
    if (!(type->tp_flags & Py_TPFLAGS_HAVE_VECTORCALL)) {
        return NULL;
    }
    vectorcallfunc call;
    memcpy(&call, (char *)callable + type->tp_vectorcall_offset, sizeof call);
    return call;
}

/* callable(*args), through its vectorcall function when it has one, as the
   interpreter's own specialised calls do */
static inline PyObject *
vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    vectorcallfunc call = vectorcall_of(callable);
    return LIKELY(call != NULL) ? call(callable, args, nargsf, kwnames)
                                : PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

/* args[0].name(*args[1:]); args[-1] is free for the callee.  Up to 3.12 the
   method lookup that PyObject_VectorcallMethod makes is in the headers
   (_PyObject_GetMethod), and the method is called straight through its
   vectorcall function; from 3.13 on the lookup is internal. */
static inline PyObject *
method_call(PyObject *name, PyObject **args, size_t nargs, PyObject *kwnames)
{
#if PY_VERSION_HEX < 0x030D0000
    PyObject *callable = NULL;
    int unbound = _PyObject_GetMethod(args[0], name, &callable);
    if (UNLIKELY(callable == NULL)) {
        return NULL;
    }
    PyObject *result =
        LIKELY(unbound) ? vectorcall(callable, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames)
                        : vectorcall(callable, args + 1, (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames);
    Py_DECREF(callable);
    return result;
#else
    return PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
#endif
}

/* client.method(path) */
static inline PyObject *
call0(PyObject *method, PyObject *client, PyObject *path)
{
    PyObject *stack[3] = {NULL, client, path};
    return method_call(method, stack + 1, 2, NULL);
}

/* client.method(path, <kw>=value) */
static inline PyObject *
call1(PyObject *method, PyObject *client, PyObject *path, PyObject *kwname, PyObject *value)
{
    PyObject *stack[4] = {NULL, client, path, value};
    return method_call(method, stack + 1, 2, kwname);
}

static inline PyObject *
get_attr(PyObject *object, PyObject *name)
{
    getattrofunc get = Py_TYPE(object)->tp_getattro;
    return LIKELY(get != NULL) ? get(object, name) : PyObject_GetAttr(object, name);
}

/* cls.model_validate(data), the class looked up now */
static inline PyObject *
validate(Global *cls_global, PyObject *data)
{
    PyObject *cls = global_get(cls_global);
    if (UNLIKELY(cls == NULL)) {
        return NULL;
    }
    PyObject *method = get_attr(cls, s_model_validate);
    Py_DECREF(cls);
    if (UNLIKELY(method == NULL)) {
        return NULL;
    }
    PyObject *stack[2] = {NULL, data};
    PyObject *model = vectorcall(method, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(method);
    return model;
}

/* Adds the i-th model to a list reserved for it, or appends it. */
static inline int
put_model(PyObject *list, Py_ssize_t i, PyObject *model)
{
    if (LIKELY(i < ((PyListObject *)list)->allocated)) {
        PyList_SET_ITEM(list, i, model);
        Py_SET_SIZE(list, i + 1);
        return 0;
    }
    int rc = PyList_Append(list, model);
    Py_DECREF(model);
    return rc;
}

/* [cls.model_validate(item) for item in data], the class looked up and the
   attribute read for every item.  The list is reserved at the data's
   length but holds only the models made so far. */
static PyObject *
model_list(PyObject *data, Global *cls_global)
{
    PyObject *list;
    if (PyList_CheckExact(data)) {
        if ((list = PyList_New(PyList_GET_SIZE(data))) == NULL) {
            return NULL;
        }
        Py_SET_SIZE(list, 0);
        /* the length is read again at every step: a model may change it */
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); i++) {
            PyObject *item = Py_NewRef(PyList_GET_ITEM(data, i));
            PyObject *model = validate(cls_global, item);
            Py_DECREF(item);
            if (UNLIKELY(model == NULL) || UNLIKELY(put_model(list, i, model) < 0)) {
                Py_DECREF(list);
                return NULL;
            }
        }
        return list;
    }
    if (PyTuple_CheckExact(data)) {
        if ((list = PyList_New(PyTuple_GET_SIZE(data))) == NULL) {
            return NULL;
        }
        Py_SET_SIZE(list, 0);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(data); i++) {
            PyObject *model = validate(cls_global, PyTuple_GET_ITEM(data, i));
            if (UNLIKELY(model == NULL) || UNLIKELY(put_model(list, i, model) < 0)) {
                Py_DECREF(list);
                return NULL;
            }
        }
        return list;
    }
    PyObject *iterator = PyObject_GetIter(data);
    if (iterator == NULL) {
        return NULL;
    }
    if ((list = PyList_New(0)) == NULL) {
        Py_DECREF(iterator);
        return NULL;
    }
    PyObject *item;
    while ((item = PyIter_Next(iterator)) != NULL) {
        PyObject *model = validate(cls_global, item);
        Py_DECREF(item);
        if (model == NULL || PyList_Append(list, model) < 0) {
            Py_XDECREF(model);
            goto fail;
        }
        Py_DECREF(model);
    }
    if (PyErr_Occurred()) {
        goto fail;
    }
    Py_DECREF(iterator);
    return list;
fail:
    Py_DECREF(iterator);
    Py_DECREF(list);
    return NULL;
}

static inline PyObject *
discard(PyObject *result)
{
    if (UNLIKELY(result == NULL)) {
        return NULL;
    }
    Py_DECREF(result);
    Py_RETURN_NONE;
}

/* {key: value} */
static inline PyObject *
dict1(PyObject *key, PyObject *value)
{
    PyObject *d = PyDict_New();
    if (d != NULL && UNLIKELY(PyDict_SetItem(d, key, value) < 0)) {
        Py_CLEAR(d);
    }
    return d;
}

/* ------------------------------------------------------------------ */
/* The endpoints                                                       */

static PyObject *none_ref = Py_None;
static PyObject *false_ref = Py_False;
#define NONE_D (&none_ref)

#define ENDPOINT(fn)                                                                          \
    static PyObject *fn(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,          \
                        PyObject *kwnames)

/* Declares `a`, the bound values: the caller's vector when it passes
   exactly the parameters by position, otherwise bound into a local array;
   returns NULL from the function when binding fails. */
#define BIND(sig, required, total)                                                            \
    PyObject *local_[total];                                                                  \
    PyObject *const *a = args;                                                                \
    if (UNLIKELY(kwnames != NULL || PyVectorcall_NARGS(nargsf) != (total))) {                 \
        if (bind((sig), (required), (total), args, PyVectorcall_NARGS(nargsf), kwnames,       \
                 local_) < 0) {                                                               \
            return NULL;                                                                      \
        }                                                                                     \
        a = local_;                                                                           \
    }

/* The truth conversion of a flag: 1, 0, or -1 with the error set. */
static inline int
truth(PyObject *value)
{
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

COLD static PyObject *
not_str(PyObject *response)
{
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(response)->tp_name);
    Py_DECREF(response);
    return NULL;
}

#define FASTCALL(fn) {#fn, (PyCFunction)(void (*)(void))fn, METH_FASTCALL | METH_KEYWORDS, NULL}

/* Each row's names, signature and endpoint function (bench/rows.py), and
   the floor's methods. */
#include "floor_rows.h"

/* ------------------------------------------------------------------ */
/* Module                                                              */

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "floor",
    .m_doc = "The endpoint functions as the tightest hand-written builtins.",
    .m_size = -1,
    .m_methods = floor_methods,
};

static int
make_names(void)
{
    struct {
        PyObject **slot;
        const char *text;
    } names[] = {
        {&s_API_VERSION, "API_VERSION"}, {&s_model_validate, "model_validate"},
        {&s_value, "value"}, {&s_empty, ""}, {&s_true, "true"}, {&s_get, "get"},
        {&s_post, "post"}, {&s_patch, "patch"}, {&s_delete, "delete"},
    };
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        if ((*names[i].slot = PyUnicode_InternFromString(names[i].text)) == NULL) {
            return -1;
        }
    }
    PyObject *params = PyUnicode_InternFromString("params");
    PyObject *json = PyUnicode_InternFromString("json");
    if (params == NULL || json == NULL) {
        return -1;
    }
    kw_params = PyTuple_Pack(1, params);
    kw_json = PyTuple_Pack(1, json);
    Py_DECREF(params);
    Py_DECREF(json);
    if (kw_params == NULL || kw_json == NULL || make_row_names() < 0) {
        return -1;
    }
    const char *safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    for (const char *c = safe; *c; c++) {
        unreserved[(unsigned char)*c] = 1;
    }
    return 0;
}

PyMODINIT_FUNC
PyInit_floor(void)
{
    if (s_API_VERSION == NULL) {
        if (make_names() < 0) {
            return NULL;
        }
        for (size_t i = 0; i < sizeof signatures / sizeof signatures[0]; i++) {
            for (int j = 0; j < signatures[i]->total; j++) {
                signatures[i]->names[j] = *signatures[i]->params[j];
            }
        }
    }
    PyObject *module = PyModule_Create(&floor_module);
    if (module == NULL) {
        return NULL;
    }
    Py_XSETREF(builtins, PyImport_ImportModule("builtins"));
    if (builtins == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    Py_XSETREF(module_dict, Py_NewRef(PyModule_GetDict(module)));
    if (PyModule_AddStringConstant(module, "API_VERSION", "v1") < 0) {
        Py_DECREF(module);
        return NULL;
    }
#if PY_VERSION_HEX >= 0x030C0000
    int watcher = PyDict_AddWatcher(namespace_changed);
    if (watcher < 0 || PyDict_Watch(watcher, module_dict) < 0) {
        PyErr_Clear(); /* unwatched: nothing is kept */
    }
    else {
        namespace_watched = 1;
    }
#endif
    return module;
}
