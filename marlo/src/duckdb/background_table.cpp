#include "duckdb/background_table.hpp"

#include "duckdb/engine.hpp"
#include "marlo/common/error.hpp"

namespace marlo {

namespace {

// How long one call of the table function waits for the work before it hands DuckDB a row: well
// under the 100 ms within which an interrupt must take effect.
constexpr std::chrono::milliseconds kSlice(20);
// How often a stopping work is reminded while it has not ended.
constexpr std::chrono::milliseconds kCancelEvery(10);

} // namespace

BackgroundWork::BackgroundWork(std::function<void(const Interrupt &)> body, std::function<void()> cancel)
    : cancel_(std::move(cancel)) {
	thread_ = std::thread([this, body = std::move(body)]() {
		std::exception_ptr error;
		try {
			body(interrupt_);
		} catch (...) {
			error = std::current_exception();
		}
		std::lock_guard<std::mutex> lock(mutex_);
		error_ = error;
		done_ = true;
		ended_.notify_all();
	});
}

BackgroundWork::~BackgroundWork() {
	interrupt_.Request();
	{
		std::unique_lock<std::mutex> lock(mutex_);
		while (!done_) {
			lock.unlock();
			if (cancel_) {
				try {
					cancel_();
				} catch (...) {
				}
			}
			lock.lock();
			ended_.wait_for(lock, kCancelEvery, [this] { return done_; });
		}
	}
	thread_.join();
}

bool BackgroundWork::WaitFor(std::chrono::milliseconds slice) {
	std::unique_lock<std::mutex> lock(mutex_);
	if (!ended_.wait_for(lock, slice, [this] { return done_; })) {
		return false;
	}
	if (error_) {
		std::rethrow_exception(error_);
	}
	return true;
}

namespace capi {

namespace {

struct BackgroundTableInfo {
	std::shared_ptr<Engine> engine;
	BackgroundTableSpec spec;
};

struct BackgroundBindData {
	NamedIntegers arguments;
};

struct BackgroundState {
	std::unique_ptr<BackgroundWork> work;
	bool finished = false;
};

void Bind(duckdb_bind_info info) {
	auto &table = *static_cast<BackgroundTableInfo *>(duckdb_bind_get_extra_info(info));
	LogicalType boolean(DUCKDB_TYPE_BOOLEAN);
	duckdb_bind_add_result_column(info, "finished", boolean.get());
	auto data = std::make_unique<BackgroundBindData>();
	for (const auto &name : table.spec.integer_parameters) {
		duckdb_value value = duckdb_bind_get_named_parameter(info, name.c_str());
		if (!value) {
			continue;
		}
		Value owned(value);
		if (!duckdb_is_null_value(value)) {
			data->arguments[name] = duckdb_get_int64(value);
		}
	}
	if (!table.spec.boolean_settings.empty() || !table.spec.choice_settings.empty()) {
		duckdb_client_context context = nullptr;
		duckdb_table_function_get_client_context(info, &context);
		auto setting = [&](const std::string &name) {
			duckdb_config_option_scope scope;
			return Value(context ? duckdb_client_context_get_config_option(context, name.c_str(), &scope) : nullptr);
		};
		for (const auto &name : table.spec.boolean_settings) {
			Value value = setting(name);
			if (!value.IsNull()) {
				data->arguments[name] = duckdb_get_bool(value.get()) ? 1 : 0;
			}
		}
		std::string error;
		for (const auto &choice : table.spec.choice_settings) {
			Value value = setting(choice.first);
			if (value.IsNull()) {
				continue;
			}
			std::string word = value.Text();
			std::string words;
			for (size_t i = 0; i < choice.second.size(); i++) {
				if (choice.second[i] == word) {
					data->arguments[choice.first] = static_cast<int64_t>(i);
				}
				words += (i ? ", '" : "'") + choice.second[i] + "'";
			}
			if (!data->arguments.count(choice.first)) {
				error = "marlo: setting " + choice.first + " takes one of " + words + ", not '" + word + "'";
			}
		}
		if (context) {
			duckdb_destroy_client_context(&context);
		}
		if (!error.empty()) {
			duckdb_bind_set_error(info, error.c_str());
			return;
		}
	}
	duckdb_bind_set_bind_data(info, data.release(), DeleteAs<BackgroundBindData>);
}

void Init(duckdb_init_info info) {
	duckdb_init_set_max_threads(info, 1);
	duckdb_init_set_init_data(info, std::make_unique<BackgroundState>().release(), DeleteAs<BackgroundState>);
}

void Produce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &state = *static_cast<BackgroundState *>(duckdb_function_get_init_data(info));
	try {
		if (state.finished) {
			duckdb_data_chunk_set_size(output, 0);
			return;
		}
		if (!state.work) {
			auto &table = *static_cast<BackgroundTableInfo *>(duckdb_function_get_extra_info(info));
			auto &data = *static_cast<BackgroundBindData *>(duckdb_function_get_bind_data(info));
			std::shared_ptr<Engine> engine = table.engine;
			const BackgroundTableSpec &spec = table.spec;
			NamedIntegers arguments = data.arguments;
			state.work = std::make_unique<BackgroundWork>(
			    [engine, &spec, arguments](const Interrupt &interrupt) { spec.body(*engine, arguments, interrupt); },
			    [engine, &spec]() {
				    if (spec.cancel) {
					    spec.cancel(*engine);
				    }
			    });
		}
		bool done = state.work->WaitFor(kSlice);
		if (done) {
			state.finished = true;
			state.work.reset();
		}
		SetBool(duckdb_data_chunk_get_vector(output, 0), 0, done);
		duckdb_data_chunk_set_size(output, 1);
	} catch (...) {
		state.finished = true;
		state.work.reset();
		throw;
	}
}

} // namespace

void RegisterBackgroundTable(duckdb_connection connection, const BackgroundTableSpec &spec,
                             const std::shared_ptr<Engine> &engine) {
	auto function = TableFunction<Bind, Init, Produce>(spec.name);
	for (const auto &name : spec.integer_parameters) {
		function.named_parameters.push_back({name, LogicalType(DUCKDB_TYPE_BIGINT)});
	}
	auto extra = std::make_unique<BackgroundTableInfo>();
	extra->engine = engine;
	extra->spec = spec;
	function.extra = ExtraInfo(std::move(extra));
	RegisterTableFunction(connection, std::move(function));
}

} // namespace capi
} // namespace marlo
