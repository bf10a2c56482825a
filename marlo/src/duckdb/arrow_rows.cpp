#include "duckdb/arrow_rows.hpp"

#include "duckdb/internal_connection.hpp"
#include "marlo/common/sql_text.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

namespace marlo {
namespace glue {

// Named, not anonymous: the glue is built as one unit, where anonymous namespaces of all files meet.
namespace arrow_rows {

// The Arrow C data and stream interfaces, laid out as the format defines them.
struct Schema {
	const char *format;
	const char *name;
	const char *metadata;
	int64_t flags;
	int64_t n_children;
	Schema **children;
	Schema *dictionary;
	void (*release)(Schema *);
	void *private_data;
};

struct Array {
	int64_t length;
	int64_t null_count;
	int64_t offset;
	int64_t n_buffers;
	int64_t n_children;
	const void **buffers;
	Array **children;
	Array *dictionary;
	void (*release)(Array *);
	void *private_data;
};

struct Stream {
	int (*get_schema)(Stream *, Schema *out);
	int (*get_next)(Stream *, Array *out);
	const char *(*get_last_error)(Stream *);
	void (*release)(Stream *);
	void *private_data;
};

// Rows a batch: DuckDB's row group, which its scan hands a thread at a time.
constexpr size_t kBatchRows = 122880;
constexpr const char *kView = "__marlo_datalog_arrow_rows";

// The columns a stream hands out, and how far it has got. Owned by InsertColumns; the stream's private data
// points at it, and every schema and batch handed out owns its own small holder.
struct Source {
	const std::vector<RowColumn> *columns = nullptr;
	std::vector<std::string> names;
	std::mutex mutex;
	size_t next_row = 0;
};

struct SchemaHolder {
	std::vector<std::string> names;
	std::vector<Schema> children;
	std::vector<Schema *> child_pointers;
};

struct ArrayHolder {
	std::vector<Array> children;
	std::vector<Array *> child_pointers;
	// The struct's one buffer: its validity, absent.
	const void *validity = nullptr;
	// Per column its buffers: validity (absent) and values, or validity, offsets and bytes for text.
	std::vector<std::vector<const void *>> buffers;
	// A text column's offsets and bytes for this batch.
	std::vector<std::vector<int64_t>> offsets;
	std::vector<std::string> bytes;
};

void ReleaseChild(Schema *schema) {
	schema->release = nullptr;
}

void ReleaseSchema(Schema *schema) {
	std::unique_ptr<SchemaHolder> owned(static_cast<SchemaHolder *>(schema->private_data));
	schema->release = nullptr;
}

void ReleaseChild(Array *array) {
	array->release = nullptr;
}

void ReleaseArray(Array *array) {
	std::unique_ptr<ArrayHolder> owned(static_cast<ArrayHolder *>(array->private_data));
	array->release = nullptr;
}

int MakeSchema(Stream *stream, Schema *out) {
	const Source &source = *static_cast<Source *>(stream->private_data);
	auto holder = std::make_unique<SchemaHolder>();
	holder->names = source.names;
	holder->children.resize(holder->names.size());
	for (size_t c = 0; c < holder->names.size(); c++) {
		// Large text (64-bit offsets): a batch of long keys cannot overflow them.
		const char *format = (*source.columns)[c].text ? "U" : "l";
		holder->children[c] = Schema {format, holder->names[c].c_str(), nullptr, 0, 0, nullptr, nullptr, ReleaseChild,
		                              nullptr};
		holder->child_pointers.push_back(&holder->children[c]);
	}
	int64_t children = static_cast<int64_t>(holder->children.size());
	*out = Schema {"+s", "", nullptr, 0, children, holder->child_pointers.data(), nullptr, ReleaseSchema, holder.get()};
	holder.release();
	return 0;
}

int MakeNext(Stream *stream, Array *out) {
	Source &source = *static_cast<Source *>(stream->private_data);
	const std::vector<RowColumn> &columns = *source.columns;
	size_t rows = columns.front().Size();
	size_t start;
	size_t length;
	{
		std::lock_guard<std::mutex> lock(source.mutex);
		start = source.next_row;
		length = std::min(kBatchRows, rows - start);
		source.next_row += length;
	}
	if (length == 0) {
		// The end of the stream: a released array.
		*out = Array {0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
		return 0;
	}
	auto holder = std::make_unique<ArrayHolder>();
	holder->children.resize(columns.size());
	holder->buffers.resize(columns.size());
	holder->offsets.resize(columns.size());
	holder->bytes.resize(columns.size());
	for (size_t c = 0; c < columns.size(); c++) {
		std::vector<const void *> &buffers = holder->buffers[c];
		if (columns[c].text) {
			std::vector<int64_t> &offsets = holder->offsets[c];
			std::string &bytes = holder->bytes[c];
			offsets.reserve(length + 1);
			offsets.push_back(0);
			for (size_t row = start; row < start + length; row++) {
				bytes.append(columns[c].texts[row]);
				offsets.push_back(static_cast<int64_t>(bytes.size()));
			}
			buffers = {nullptr, offsets.data(), bytes.data()};
		} else {
			buffers = {nullptr, columns[c].integers.data() + start};
		}
		holder->children[c] = Array {static_cast<int64_t>(length), 0, 0, static_cast<int64_t>(buffers.size()), 0,
		                             buffers.data(), nullptr, nullptr, ReleaseChild, nullptr};
		holder->child_pointers.push_back(&holder->children[c]);
	}
	// The rows as one struct array whose children are the columns.
	int64_t rows_here = static_cast<int64_t>(length);
	int64_t children = static_cast<int64_t>(columns.size());
	*out = Array {rows_here, 0, 0, 1, children, &holder->validity, holder->child_pointers.data(), nullptr, ReleaseArray,
	              holder.get()};
	holder.release();
	return 0;
}

// DuckDB calls these through the C interface: nothing may be thrown back through it. Memory is all that can
// run out here.
int GetSchema(Stream *stream, Schema *out) {
	try {
		return MakeSchema(stream, out);
	} catch (...) {
		return ENOMEM;
	}
}

int GetNext(Stream *stream, Array *out) {
	try {
		return MakeNext(stream, out);
	} catch (...) {
		return ENOMEM;
	}
}

const char *LastError(Stream *) {
	return "out of memory while handing the evaluation's rows to DuckDB";
}

// The stream belongs to InsertColumns, which outlives every use DuckDB makes of it.
void ReleaseStream(Stream *stream) {
	stream->release = nullptr;
}

// Drops the view over the stream however the insert ended; in a transaction an error has already doomed,
// the rollback takes the view away instead.
class ViewGuard {
public:
	explicit ViewGuard(duckdb_connection connection) : connection_(connection) {
	}
	ViewGuard(const ViewGuard &) = delete;
	ViewGuard &operator=(const ViewGuard &) = delete;
	~ViewGuard() {
		duckdb_result result;
		duckdb_query(connection_, ("DROP VIEW IF EXISTS " + QuoteIdentifier(kView)).c_str(), &result);
		duckdb_destroy_result(&result);
	}

private:
	duckdb_connection connection_;
};

} // namespace arrow_rows

void InsertColumns(duckdb_connection connection, const std::string &table, const std::vector<RowColumn> &columns) {
	if (columns.empty()) {
		throw MarloError("marlo: rows to write name no column");
	}
	for (const auto &column : columns) {
		if (column.Size() != columns.front().Size()) {
			throw MarloError("marlo: the rows to write have columns of different lengths");
		}
	}
	if (columns.front().Size() == 0) {
		return;
	}
	arrow_rows::Source source;
	source.columns = &columns;
	std::string list;
	std::string select;
	for (size_t c = 0; c < columns.size(); c++) {
		source.names.push_back("col" + std::to_string(c + 1));
		list += (c ? ", " : "") + columns[c].name;
		select += (c ? ", " : "") + QuoteIdentifier(source.names.back());
	}
	arrow_rows::Stream stream {arrow_rows::GetSchema, arrow_rows::GetNext, arrow_rows::LastError,
	                           arrow_rows::ReleaseStream, &source};
	if (duckdb_arrow_scan(connection, arrow_rows::kView, reinterpret_cast<duckdb_arrow_stream>(&stream)) ==
	    DuckDBError) {
		throw MarloError("marlo: DuckDB could not read the evaluation's rows as an Arrow stream");
	}
	arrow_rows::ViewGuard view(connection);
	QueryConnection(connection, "INSERT INTO " + table + " (" + list + ") SELECT " + select + " FROM " +
	                                QuoteIdentifier(arrow_rows::kView));
}

} // namespace glue
} // namespace marlo
