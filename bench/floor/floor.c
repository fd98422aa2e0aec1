/*
 * The floor of the benchmark: the fourteen endpoint functions written as
 * plainly as C allows, to show the least work one call can do.
 *
 * Each function is a METH_FASTCALL | METH_KEYWORDS builtin of this module.
 * It binds its arguments, runs the same conversions and type tests as the
 * project's functions, reads API_VERSION and the model class from this
 * module's dict at every call, builds the path in one allocation and the
 * query mapping or JSON body in the same key order, and calls the client's
 * method with PyObject_VectorcallMethod.  Failures are plain exceptions:
 * no traceback entries, no code objects, no function type of its own.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

/* ------------------------------------------------------------------ */
/* Names made once at import                                           */

static PyObject *module_dict;   /* this module's namespace (strong) */
static PyObject *builtins_dict; /* strong */

static PyObject *s_API_VERSION, *s_SyncItemRead, *s_SyncItemReadSummary, *s_ConnectorRead;
static PyObject *s_model_validate, *s_value, *s_empty, *s_true;
static PyObject *s_get, *s_post, *s_patch, *s_delete;
static PyObject *kw_params, *kw_json; /* ("params",), ("json",) */
static PyObject *int_0, *int_100;

/* parameter names double as query keys */
static PyObject *p_client, *p_source_id, *p_query, *p_is_synchronized, *p_has_priority,
    *p_scope_identifier, *p_order_by, *p_order_direction, *p_offset, *p_limit, *p_item_id,
    *p_sync_item_id, *p_message, *p_name, *p_package_name, *p_version, *p_index_url,
    *p_package_path, *p_editable;

static unsigned char unreserved[256];

/* ------------------------------------------------------------------ */
/* Call binding                                                        */

#define MAX_PARAMS 10

typedef struct {
    const char *name;
    int required;
    int total;
    PyObject **params[MAX_PARAMS];   /* addresses of the interned names */
    PyObject **defaults[MAX_PARAMS]; /* addresses of the default values */
} Signature;

static int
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

static int
bind(const Signature *sig, PyObject *const *args, size_t nargsf, PyObject *kwnames,
     PyObject **out)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const int total = sig->total;
    if (kwnames == NULL || PyTuple_GET_SIZE(kwnames) == 0) {
        if (nargs < sig->required || nargs > total) {
            return count_error(sig, nargs);
        }
        for (Py_ssize_t i = 0; i < nargs; i++) {
            out[i] = args[i];
        }
        for (Py_ssize_t i = nargs; i < total; i++) {
            out[i] = *sig->defaults[i];
        }
        return 0;
    }
    if (nargs > total) {
        return count_error(sig, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        out[i] = args[i];
    }
    for (Py_ssize_t i = nargs; i < total; i++) {
        out[i] = NULL;
    }
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t found = -1;
        for (Py_ssize_t i = nargs; i < total; i++) {
            if (*sig->params[i] == key) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig->name);
                return -1;
            }
            for (Py_ssize_t i = nargs; i < total && found < 0; i++) {
                if (PyUnicode_Compare(key, *sig->params[i]) == 0) {
                    found = i;
                }
            }
            if (found < 0) {
                for (Py_ssize_t i = 0; i < nargs; i++) {
                    if (PyUnicode_Compare(key, *sig->params[i]) == 0) {
                        PyErr_Format(PyExc_TypeError,
                                     "%s() got multiple values for keyword argument '%U'",
                                     sig->name, key);
                        return -1;
                    }
                }
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             sig->name, key);
                return -1;
            }
        }
        out[found] = args[nargs + k];
    }
    for (Py_ssize_t i = nargs; i < total; i++) {
        if (out[i] == NULL) {
            if (i < sig->required) {
                return count_error(sig, i);
            }
            out[i] = *sig->defaults[i];
        }
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* Argument tests                                                      */

static int
type_error(PyObject *pname, const char *expected, PyObject *value)
{
    PyErr_Format(PyExc_TypeError, "Argument '%U' has incorrect type (expected %.200s, got %.200s)",
                 pname, expected, Py_TYPE(value)->tp_name);
    return -1;
}

/* Coercing int test: *slot is replaced by an int; *owned receives a new
   reference when a conversion made one. */
static inline int
coerce_int(PyObject **slot, PyObject **owned, PyObject *pname)
{
    PyObject *v = *slot;
    if (PyLong_CheckExact(v)) {
        return 0;
    }
    if (!PyNumber_Check(v)) {
        return type_error(pname, "int", v);
    }
    PyObject *converted = PyNumber_Long(v);
    if (converted == NULL) {
        return -1;
    }
    *owned = converted;
    *slot = converted;
    return 0;
}

static inline int
exact_str(PyObject *v, PyObject *pname, int none_passes)
{
    if (PyUnicode_CheckExact(v) || (none_passes && v == Py_None)) {
        return 0;
    }
    return type_error(pname, "str", v);
}

static inline int
exact_bool_or_none(PyObject *v, PyObject *pname)
{
    if (PyBool_Check(v) || v == Py_None) {
        return 0;
    }
    return type_error(pname, "bool", v);
}

/* ------------------------------------------------------------------ */
/* Module-global lookup (borrowed result)                              */

static inline PyObject *
global(PyObject *name)
{
    PyObject *v = PyDict_GetItemWithError(module_dict, name);
    if (v != NULL) {
        return v;
    }
    PyErr_Clear();
    v = PyDict_GetItemWithError(builtins_dict, name);
    if (v != NULL) {
        return v;
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return NULL;
}

/* ------------------------------------------------------------------ */
/* Path joining: one allocation of the final length and width          */

enum { PIECE_ASCII, PIECE_STR, PIECE_SEGMENT };

typedef struct {
    int kind;
    const char *data;  /* ASCII text, or the UTF-8 bytes of a segment */
    Py_ssize_t len;    /* its length (for a segment: encoded length) */
    Py_ssize_t srclen; /* segment: number of UTF-8 bytes */
    PyObject *str;     /* PIECE_STR */
} Piece;

static inline void
piece_literal(Piece *p, const char *text, Py_ssize_t len)
{
    p->kind = PIECE_ASCII;
    p->data = text;
    p->len = len;
    p->str = NULL;
}

#define LITERAL(p, s) piece_literal((p), (s), (Py_ssize_t)(sizeof(s) - 1))

/* The text of a value: an exact str is used as it is, an exact int or float
   gives its repr, anything else format(value, "").  *owned receives a new
   reference when one was made. */
static inline int
piece_value(Piece *p, PyObject *value, PyObject **owned)
{
    if (PyUnicode_CheckExact(value)) {
        p->kind = PIECE_STR;
        p->str = value;
        return 0;
    }
    PyObject *text;
    Py_INCREF(value);
    if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) {
        text = PyObject_Repr(value);
    }
    else {
        text = PyObject_Format(value, s_empty);
    }
    Py_DECREF(value);
    if (text == NULL) {
        return -1;
    }
    *owned = text;
    p->kind = PIECE_STR;
    p->str = text;
    return 0;
}

/* Decimal text of an exact int into buf (room for 24 chars). */
static inline int
piece_int(Piece *p, PyObject *value, char *buf, PyObject **owned)
{
    unsigned long long u;
    int negative;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact((PyLongObject *)value)) {
        /* one 30-bit digit: read it directly */
        Py_ssize_t x = PyUnstable_Long_CompactValue((PyLongObject *)value);
        negative = x < 0;
        u = negative ? 0ULL - (unsigned long long)x : (unsigned long long)x;
    }
#else
    Py_ssize_t size = Py_SIZE(value);
    if (size >= -1 && size <= 1) {
        /* one 30-bit digit: read it directly */
        u = size == 0 ? 0 : ((PyLongObject *)value)->ob_digit[0];
        negative = size < 0;
    }
#endif
    else {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow) {
            return piece_value(p, value, owned);
        }
        if (x == -1 && PyErr_Occurred()) {
            return -1;
        }
        negative = x < 0;
        u = negative ? 0ULL - (unsigned long long)x : (unsigned long long)x;
    }
    char *end = buf + 24, *start = end;
    do {
        *--start = (char)('0' + (u % 10));
        u /= 10;
    } while (u);
    if (negative) {
        *--start = '-';
    }
    piece_literal(p, start, end - start);
    return 0;
}

/* A str as one percent-encoded path segment. */
static inline int
piece_segment(Piece *p, PyObject *name)
{
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (utf8 == NULL) {
        return -1;
    }
    Py_ssize_t len = 0;
    for (Py_ssize_t i = 0; i < size; i++) {
        len += unreserved[(unsigned char)utf8[i]] ? 1 : 3;
    }
    p->kind = PIECE_SEGMENT;
    p->data = utf8;
    p->srclen = size;
    p->len = len;
    return 0;
}

static const char hex_digits[] = "0123456789ABCDEF";

static PyObject *
join(const Piece *pieces, int count)
{
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 127;
    for (int i = 0; i < count; i++) {
        Py_ssize_t len;
        if (pieces[i].kind == PIECE_STR) {
            len = PyUnicode_GET_LENGTH(pieces[i].str);
            Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(pieces[i].str);
            if (m > maxchar) {
                maxchar = m;
            }
        }
        else {
            len = pieces[i].len;
        }
        if (len > PY_SSIZE_T_MAX - total) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return NULL;
        }
        total += len;
    }
    PyObject *result = PyUnicode_New(total, maxchar);
    if (result == NULL) {
        return NULL;
    }
    if (PyUnicode_KIND(result) == PyUnicode_1BYTE_KIND) {
        Py_UCS1 *out = PyUnicode_1BYTE_DATA(result);
        for (int i = 0; i < count; i++) {
            const Piece *p = &pieces[i];
            switch (p->kind) {
            case PIECE_ASCII:
                memcpy(out, p->data, (size_t)p->len);
                out += p->len;
                break;
            case PIECE_STR: {
                Py_ssize_t len = PyUnicode_GET_LENGTH(p->str);
                memcpy(out, PyUnicode_1BYTE_DATA(p->str), (size_t)len);
                out += len;
                break;
            }
            default:
                for (Py_ssize_t j = 0; j < p->srclen; j++) {
                    unsigned char c = (unsigned char)p->data[j];
                    if (unreserved[c]) {
                        *out++ = c;
                    }
                    else {
                        *out++ = '%';
                        *out++ = (Py_UCS1)hex_digits[c >> 4];
                        *out++ = (Py_UCS1)hex_digits[c & 15];
                    }
                }
            }
        }
        return result;
    }
    /* a wider API_VERSION text: the same, character by character */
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
        case PIECE_STR: {
            Py_ssize_t len = PyUnicode_GET_LENGTH(p->str);
            if (PyUnicode_CopyCharacters(result, pos, p->str, 0, len) < 0) {
                Py_DECREF(result);
                return NULL;
            }
            pos += len;
            break;
        }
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

/* "/api/" API_VERSION tail [value] : the common shapes of our paths. */
static PyObject *
api_path(const char *tail, Py_ssize_t tail_len, PyObject *id, const char *after,
         Py_ssize_t after_len, PyObject *segment)
{
    Piece pieces[5];
    PyObject *owned_api = NULL, *owned_id = NULL;
    char digits[24];
    int n = 0;
    PyObject *api = global(s_API_VERSION);
    if (api == NULL) {
        return NULL;
    }
    LITERAL(&pieces[n++], "/api/");
    if (piece_value(&pieces[n++], api, &owned_api) < 0) {
        return NULL;
    }
    piece_literal(&pieces[n++], tail, tail_len);
    if (id != NULL) {
        if (piece_int(&pieces[n++], id, digits, &owned_id) < 0) {
            Py_XDECREF(owned_api);
            return NULL;
        }
        if (after != NULL) {
            piece_literal(&pieces[n++], after, after_len);
        }
    }
    else if (segment != NULL) {
        if (piece_segment(&pieces[n++], segment) < 0) {
            Py_XDECREF(owned_api);
            return NULL;
        }
    }
    PyObject *path = join(pieces, n);
    Py_XDECREF(owned_api);
    Py_XDECREF(owned_id);
    return path;
}

#define TAIL(s) (s), (Py_ssize_t)(sizeof(s) - 1)

/* ------------------------------------------------------------------ */
/* Client calls and models                                             */

static inline PyObject *
call_method(PyObject *method, PyObject *client, PyObject *path, PyObject *kwname, PyObject *kwvalue)
{
    PyObject *stack[3] = {client, path, kwvalue};
    return PyObject_VectorcallMethod(method, stack, 2, kwname);
}

static inline PyObject *
validate(PyObject *class_name, PyObject *data)
{
    PyObject *cls = global(class_name);
    if (cls == NULL) {
        return NULL;
    }
    Py_INCREF(cls);
    PyObject *model_validate = PyObject_GetAttr(cls, s_model_validate);
    Py_DECREF(cls);
    if (model_validate == NULL) {
        return NULL;
    }
    PyObject *stack[2] = {NULL, data};
    PyObject *model =
        PyObject_Vectorcall(model_validate, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(model_validate);
    return model;
}

static PyObject *
model_list(PyObject *data, PyObject *class_name)
{
    PyObject *list = PyList_New(0);
    if (list == NULL) {
        return NULL;
    }
    if (PyList_CheckExact(data) || PyTuple_CheckExact(data)) {
        int is_list = PyList_CheckExact(data);
        for (Py_ssize_t i = 0; i < Py_SIZE(data); i++) {
            PyObject *item = is_list ? PyList_GET_ITEM(data, i) : PyTuple_GET_ITEM(data, i);
            Py_INCREF(item);
            PyObject *model = validate(class_name, item);
            Py_DECREF(item);
            if (model == NULL || PyList_Append(list, model) < 0) {
                Py_XDECREF(model);
                Py_DECREF(list);
                return NULL;
            }
            Py_DECREF(model);
        }
        return list;
    }
    PyObject *iterator = PyObject_GetIter(data);
    if (iterator == NULL) {
        Py_DECREF(list);
        return NULL;
    }
    PyObject *item;
    while ((item = PyIter_Next(iterator)) != NULL) {
        PyObject *model = validate(class_name, item);
        Py_DECREF(item);
        if (model == NULL || PyList_Append(list, model) < 0) {
            Py_XDECREF(model);
            goto fail;
        }
        Py_DECREF(model);
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
            goto fail;
        }
        PyErr_Clear();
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
    if (result == NULL) {
        return NULL;
    }
    Py_DECREF(result);
    Py_RETURN_NONE;
}

/* ------------------------------------------------------------------ */
/* Signatures                                                          */

static PyObject *none_ref = Py_None;
static PyObject *false_ref = Py_False;
#define NONE_D (&none_ref)

static Signature sig_sync_item_list = {
    "sync_item_list", 2, 10,
    {&p_client, &p_source_id, &p_query, &p_is_synchronized, &p_has_priority, &p_scope_identifier,
     &p_order_by, &p_order_direction, &p_offset, &p_limit},
    {NULL, NULL, NONE_D, NONE_D, NONE_D, NONE_D, NONE_D, NONE_D, &int_0, &int_100},
};
static Signature sig_sync_item_get = {"sync_item_get", 2, 2, {&p_client, &p_item_id}, {NULL}};
static Signature sig_sync_item_reset = {"sync_item_reset", 2, 2, {&p_client, &p_sync_item_id}, {NULL}};
static Signature sig_sync_item_prioritize = {
    "sync_item_prioritize", 2, 2, {&p_client, &p_sync_item_id}, {NULL}};
static Signature sig_sync_item_report_error = {
    "sync_item_report_error", 3, 3, {&p_client, &p_sync_item_id, &p_message}, {NULL}};
static Signature sig_sync_item_get_error_report = {
    "sync_item_get_error_report", 3, 3, {&p_client, &p_sync_item_id, &p_message}, {NULL}};
static Signature sig_connector_list = {"connector_list", 1, 1, {&p_client}, {NULL}};
static Signature sig_connector_get = {"connector_get", 2, 2, {&p_client, &p_name}, {NULL}};
static Signature sig_connector_install_from_pypi = {
    "connector_install_from_pypi", 2, 4,
    {&p_client, &p_package_name, &p_version, &p_index_url}, {NULL, NULL, NONE_D, NONE_D}};
static Signature sig_connector_install_from_local = {
    "connector_install_from_local", 2, 3,
    {&p_client, &p_package_path, &p_editable}, {NULL, NULL, &false_ref}};
static Signature sig_connector_install = {
    "connector_install", 2, 2, {&p_client, &p_package_path}, {NULL}};
static Signature sig_connector_update_from_pypi = {
    "connector_update_from_pypi", 2, 3, {&p_client, &p_package_name, &p_index_url},
    {NULL, NULL, NONE_D}};
static Signature sig_connector_update_from_local = {
    "connector_update_from_local", 2, 2, {&p_client, &p_package_path}, {NULL}};
static Signature sig_connector_uninstall = {
    "connector_uninstall", 2, 2, {&p_client, &p_name}, {NULL}};

#define ENDPOINT(fn)                                                                          \
    static PyObject *fn(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,          \
                        PyObject *kwnames)

/* ------------------------------------------------------------------ */
/* items                                                               */

ENDPOINT(sync_item_list)
{
    PyObject *a[10];
    PyObject *conv[3] = {NULL, NULL, NULL};
    PyObject *params = NULL, *path = NULL, *response = NULL, *result = NULL;
    if (bind(&sig_sync_item_list, args, (size_t)nargsf, kwnames, a) < 0) {
        return NULL;
    }
    if (coerce_int(&a[1], &conv[0], p_source_id) < 0 || coerce_int(&a[8], &conv[1], p_offset) < 0 ||
        coerce_int(&a[9], &conv[2], p_limit) < 0 || exact_str(a[2], p_query, 1) < 0 ||
        exact_bool_or_none(a[3], p_is_synchronized) < 0 ||
        exact_bool_or_none(a[4], p_has_priority) < 0 || exact_str(a[5], p_scope_identifier, 1) < 0) {
        goto done;
    }
    Py_ssize_t keys = 3;
    for (int i = 2; i < 8; i++) {
        keys += a[i] != Py_None;
    }
    params = keys > 5 ? _PyDict_NewPresized(keys) : PyDict_New();
    if (params == NULL || PyDict_SetItem(params, p_source_id, a[1]) < 0 ||
        PyDict_SetItem(params, p_offset, a[8]) < 0 || PyDict_SetItem(params, p_limit, a[9]) < 0) {
        goto done;
    }
    if (a[3] != Py_None && PyDict_SetItem(params, p_is_synchronized, a[3]) < 0) {
        goto done;
    }
    if (a[4] != Py_None && PyDict_SetItem(params, p_has_priority, a[4]) < 0) {
        goto done;
    }
    if (a[5] != Py_None && PyDict_SetItem(params, p_scope_identifier, a[5]) < 0) {
        goto done;
    }
    for (int i = 6; i < 8; i++) {
        if (a[i] != Py_None) {
            PyObject *value = PyObject_GetAttr(a[i], s_value);
            if (value == NULL) {
                goto done;
            }
            int rc = PyDict_SetItem(params, i == 6 ? p_order_by : p_order_direction, value);
            Py_DECREF(value);
            if (rc < 0) {
                goto done;
            }
        }
    }
    if (a[2] != Py_None && PyDict_SetItem(params, p_query, a[2]) < 0) {
        goto done;
    }
    path = api_path(TAIL("/sync/items"), NULL, NULL, 0, NULL);
    if (path == NULL) {
        goto done;
    }
    response = call_method(s_get, a[0], path, kw_params, params);
    if (response == NULL) {
        goto done;
    }
    result = model_list(response, s_SyncItemReadSummary);
done:
    Py_XDECREF(response);
    Py_XDECREF(path);
    Py_XDECREF(params);
    Py_XDECREF(conv[0]);
    Py_XDECREF(conv[1]);
    Py_XDECREF(conv[2]);
    return result;
}

ENDPOINT(sync_item_get)
{
    PyObject *a[2];
    PyObject *conv = NULL, *result = NULL;
    if (bind(&sig_sync_item_get, args, (size_t)nargsf, kwnames, a) < 0 ||
        coerce_int(&a[1], &conv, p_item_id) < 0) {
        return NULL;
    }
    PyObject *path = api_path(TAIL("/sync/items/"), a[1], NULL, 0, NULL);
    Py_XDECREF(conv);
    if (path == NULL) {
        return NULL;
    }
    PyObject *response = call_method(s_get, a[0], path, NULL, NULL);
    Py_DECREF(path);
    if (response == NULL) {
        return NULL;
    }
    result = validate(s_SyncItemRead, response);
    Py_DECREF(response);
    return result;
}

static PyObject *
item_action(const Signature *sig, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
            const char *after, Py_ssize_t after_len)
{
    PyObject *a[2];
    PyObject *conv = NULL;
    if (bind(sig, args, (size_t)nargsf, kwnames, a) < 0 ||
        coerce_int(&a[1], &conv, p_sync_item_id) < 0) {
        return NULL;
    }
    PyObject *path = api_path(TAIL("/sync/items/"), a[1], after, after_len, NULL);
    Py_XDECREF(conv);
    if (path == NULL) {
        return NULL;
    }
    PyObject *response = call_method(s_patch, a[0], path, NULL, NULL);
    Py_DECREF(path);
    return discard(response);
}

ENDPOINT(sync_item_reset)
{
    return item_action(&sig_sync_item_reset, args, nargsf, kwnames, TAIL("/reset"));
}

ENDPOINT(sync_item_prioritize)
{
    return item_action(&sig_sync_item_prioritize, args, nargsf, kwnames, TAIL("/prioritize"));
}

/* report-error and error-report: path, then the one-key mapping */
static PyObject *
item_message(const Signature *sig, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
             const char *after, Py_ssize_t after_len, PyObject *method, PyObject *kwname)
{
    PyObject *a[3];
    PyObject *conv = NULL;
    if (bind(sig, args, (size_t)nargsf, kwnames, a) < 0 ||
        coerce_int(&a[1], &conv, p_sync_item_id) < 0) {
        return NULL;
    }
    if (exact_str(a[2], p_message, 0) < 0) {
        Py_XDECREF(conv);
        return NULL;
    }
    PyObject *path = api_path(TAIL("/sync/items/"), a[1], after, after_len, NULL);
    Py_XDECREF(conv);
    if (path == NULL) {
        return NULL;
    }
    PyObject *mapping = PyDict_New();
    if (mapping == NULL || PyDict_SetItem(mapping, p_message, a[2]) < 0) {
        Py_XDECREF(mapping);
        Py_DECREF(path);
        return NULL;
    }
    PyObject *response = call_method(method, a[0], path, kwname, mapping);
    Py_DECREF(mapping);
    Py_DECREF(path);
    return response;
}

ENDPOINT(sync_item_report_error)
{
    return discard(item_message(&sig_sync_item_report_error, args, nargsf, kwnames,
                                TAIL("/report-error"), s_post, kw_json));
}

ENDPOINT(sync_item_get_error_report)
{
    PyObject *response = item_message(&sig_sync_item_get_error_report, args, nargsf, kwnames,
                                      TAIL("/error-report"), s_get, kw_params);
    if (response == NULL || response == Py_None || PyUnicode_CheckExact(response)) {
        return response;
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(response)->tp_name);
    Py_DECREF(response);
    return NULL;
}

/* ------------------------------------------------------------------ */
/* connectors                                                          */

ENDPOINT(connector_list)
{
    PyObject *a[1];
    if (bind(&sig_connector_list, args, (size_t)nargsf, kwnames, a) < 0) {
        return NULL;
    }
    PyObject *path = api_path(TAIL("/sync/connectors"), NULL, NULL, 0, NULL);
    if (path == NULL) {
        return NULL;
    }
    PyObject *response = call_method(s_get, a[0], path, NULL, NULL);
    Py_DECREF(path);
    if (response == NULL) {
        return NULL;
    }
    PyObject *result = model_list(response, s_ConnectorRead);
    Py_DECREF(response);
    return result;
}

ENDPOINT(connector_get)
{
    PyObject *a[2];
    if (bind(&sig_connector_get, args, (size_t)nargsf, kwnames, a) < 0 ||
        exact_str(a[1], p_name, 0) < 0) {
        return NULL;
    }
    PyObject *path = api_path(TAIL("/sync/connectors/"), NULL, NULL, 0, a[1]);
    if (path == NULL) {
        return NULL;
    }
    PyObject *response = call_method(s_get, a[0], path, NULL, NULL);
    Py_DECREF(path);
    if (response == NULL) {
        return NULL;
    }
    PyObject *result = validate(s_ConnectorRead, response);
    Py_DECREF(response);
    return result;
}

static PyObject *
post_params(PyObject *client, PyObject *params, const char *tail, Py_ssize_t tail_len)
{
    PyObject *path = api_path(tail, tail_len, NULL, NULL, 0, NULL);
    if (path == NULL) {
        Py_DECREF(params);
        return NULL;
    }
    PyObject *response = call_method(s_post, client, path, kw_params, params);
    Py_DECREF(path);
    Py_DECREF(params);
    return discard(response);
}

ENDPOINT(connector_install_from_pypi)
{
    PyObject *a[4];
    if (bind(&sig_connector_install_from_pypi, args, (size_t)nargsf, kwnames, a) < 0 ||
        exact_str(a[1], p_package_name, 0) < 0 || exact_str(a[2], p_version, 1) < 0 ||
        exact_str(a[3], p_index_url, 1) < 0) {
        return NULL;
    }
    PyObject *params = PyDict_New();
    if (params == NULL || PyDict_SetItem(params, p_package_name, a[1]) < 0 ||
        (a[2] != Py_None && PyDict_SetItem(params, p_version, a[2]) < 0) ||
        (a[3] != Py_None && PyDict_SetItem(params, p_index_url, a[3]) < 0)) {
        Py_XDECREF(params);
        return NULL;
    }
    return post_params(a[0], params, TAIL("/sync/connectors/install/pypi"));
}

ENDPOINT(connector_install_from_local)
{
    PyObject *a[3];
    int editable;
    if (bind(&sig_connector_install_from_local, args, (size_t)nargsf, kwnames, a) < 0) {
        return NULL;
    }
    if (a[2] == Py_True) {
        editable = 1;
    }
    else if (a[2] == Py_False || a[2] == Py_None) {
        editable = 0;
    }
    else if ((editable = PyObject_IsTrue(a[2])) < 0) {
        return NULL;
    }
    if (exact_str(a[1], p_package_path, 0) < 0) {
        return NULL;
    }
    PyObject *params = PyDict_New();
    if (params == NULL || PyDict_SetItem(params, p_package_path, a[1]) < 0 ||
        (editable && PyDict_SetItem(params, p_editable, s_true) < 0)) {
        Py_XDECREF(params);
        return NULL;
    }
    return post_params(a[0], params, TAIL("/sync/connectors/install/local"));
}

ENDPOINT(connector_install)
{
    PyObject *a[2];
    if (bind(&sig_connector_install, args, (size_t)nargsf, kwnames, a) < 0 ||
        exact_str(a[1], p_package_path, 0) < 0) {
        return NULL;
    }
    PyObject *path = api_path(TAIL("/sync/connectors"), NULL, NULL, 0, NULL);
    if (path == NULL) {
        return NULL;
    }
    PyObject *body = PyDict_New();
    if (body == NULL || PyDict_SetItem(body, p_package_path, a[1]) < 0) {
        Py_XDECREF(body);
        Py_DECREF(path);
        return NULL;
    }
    PyObject *response = call_method(s_post, a[0], path, kw_json, body);
    Py_DECREF(body);
    Py_DECREF(path);
    if (response == NULL) {
        return NULL;
    }
    PyObject *result = validate(s_ConnectorRead, response);
    Py_DECREF(response);
    return result;
}

ENDPOINT(connector_update_from_pypi)
{
    PyObject *a[3];
    if (bind(&sig_connector_update_from_pypi, args, (size_t)nargsf, kwnames, a) < 0 ||
        exact_str(a[1], p_package_name, 0) < 0 || exact_str(a[2], p_index_url, 1) < 0) {
        return NULL;
    }
    PyObject *params = PyDict_New();
    if (params == NULL || PyDict_SetItem(params, p_package_name, a[1]) < 0 ||
        (a[2] != Py_None && PyDict_SetItem(params, p_index_url, a[2]) < 0)) {
        Py_XDECREF(params);
        return NULL;
    }
    return post_params(a[0], params, TAIL("/sync/connectors/update/pypi"));
}

ENDPOINT(connector_update_from_local)
{
    PyObject *a[2];
    if (bind(&sig_connector_update_from_local, args, (size_t)nargsf, kwnames, a) < 0 ||
        exact_str(a[1], p_package_path, 0) < 0) {
        return NULL;
    }
    PyObject *params = PyDict_New();
    if (params == NULL || PyDict_SetItem(params, p_package_path, a[1]) < 0) {
        Py_XDECREF(params);
        return NULL;
    }
    return post_params(a[0], params, TAIL("/sync/connectors/update/local"));
}

ENDPOINT(connector_uninstall)
{
    PyObject *a[2];
    if (bind(&sig_connector_uninstall, args, (size_t)nargsf, kwnames, a) < 0 ||
        exact_str(a[1], p_name, 0) < 0) {
        return NULL;
    }
    PyObject *path = api_path(TAIL("/sync/connectors/"), NULL, NULL, 0, a[1]);
    if (path == NULL) {
        return NULL;
    }
    PyObject *response = call_method(s_delete, a[0], path, NULL, NULL);
    Py_DECREF(path);
    return discard(response);
}

/* ------------------------------------------------------------------ */
/* Module                                                              */

#define FASTCALL(fn) {#fn, (PyCFunction)(void (*)(void))fn, METH_FASTCALL | METH_KEYWORDS, NULL}

static PyMethodDef floor_methods[] = {
    FASTCALL(sync_item_list),
    FASTCALL(sync_item_get),
    FASTCALL(sync_item_reset),
    FASTCALL(sync_item_prioritize),
    FASTCALL(sync_item_report_error),
    FASTCALL(sync_item_get_error_report),
    FASTCALL(connector_list),
    FASTCALL(connector_get),
    FASTCALL(connector_install_from_pypi),
    FASTCALL(connector_install_from_local),
    FASTCALL(connector_install),
    FASTCALL(connector_update_from_pypi),
    FASTCALL(connector_update_from_local),
    FASTCALL(connector_uninstall),
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "floor",
    .m_doc = "The endpoint functions as minimal hand-written builtins.",
    .m_size = -1,
    .m_methods = floor_methods,
};

static int
intern(PyObject **slot, const char *text)
{
    *slot = PyUnicode_InternFromString(text);
    return *slot == NULL ? -1 : 0;
}

static int
make_names(void)
{
    struct {
        PyObject **slot;
        const char *text;
    } names[] = {
        {&s_API_VERSION, "API_VERSION"}, {&s_SyncItemRead, "SyncItemRead"},
        {&s_SyncItemReadSummary, "SyncItemReadSummary"}, {&s_ConnectorRead, "ConnectorRead"},
        {&s_model_validate, "model_validate"}, {&s_value, "value"}, {&s_empty, ""},
        {&s_true, "true"}, {&s_get, "get"}, {&s_post, "post"}, {&s_patch, "patch"},
        {&s_delete, "delete"}, {&p_client, "client"}, {&p_source_id, "source_id"},
        {&p_query, "query"}, {&p_is_synchronized, "is_synchronized"},
        {&p_has_priority, "has_priority"}, {&p_scope_identifier, "scope_identifier"},
        {&p_order_by, "order_by"}, {&p_order_direction, "order_direction"},
        {&p_offset, "offset"}, {&p_limit, "limit"}, {&p_item_id, "item_id"},
        {&p_sync_item_id, "sync_item_id"}, {&p_message, "message"}, {&p_name, "name"},
        {&p_package_name, "package_name"}, {&p_version, "version"},
        {&p_index_url, "index_url"}, {&p_package_path, "package_path"},
        {&p_editable, "editable"},
    };
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        if (intern(names[i].slot, names[i].text) < 0) {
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
    int_0 = PyLong_FromLong(0);
    int_100 = PyLong_FromLong(100);
    if (kw_params == NULL || kw_json == NULL || int_0 == NULL || int_100 == NULL) {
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
    if (s_API_VERSION == NULL && make_names() < 0) {
        return NULL;
    }
    PyObject *module = PyModule_Create(&floor_module);
    if (module == NULL) {
        return NULL;
    }
    PyObject *builtins = PyImport_ImportModule("builtins");
    if (builtins == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    Py_XSETREF(builtins_dict, Py_NewRef(PyModule_GetDict(builtins)));
    Py_DECREF(builtins);
    Py_XSETREF(module_dict, Py_NewRef(PyModule_GetDict(module)));
    if (PyModule_AddStringConstant(module, "API_VERSION", "v1") < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
