// Native ONNX inference. This build carries no ONNX Runtime binding, so it says so: the availability
// question answers false (the package then computes GNN predictions itself) and the two inference
// table functions refuse with a reason instead of answering anything.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "marlo/common/error.hpp"

#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

constexpr const char *kNoRuntime =
    " is not available: this build of the marlo engine has no ONNX Runtime binding, so it cannot run ONNX models";

void HasOnnxRuntime(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		capi::SetBool(output, row, false);
	}
}

template <const char *Name>
void RefuseBind(duckdb_bind_info info) {
	duckdb_bind_set_error(info, (std::string(Name) + kNoRuntime).c_str());
}

void NeverInit(duckdb_init_info) {
}

void NeverProduce(duckdb_function_info, duckdb_data_chunk output) {
	duckdb_data_chunk_set_size(output, 0);
}

constexpr char kGnnInfer[] = "marlo_gnn_infer";
constexpr char kQuantileRegress[] = "marlo_onnx_quantile_regress";

void RegisterRefusingTableFunction(duckdb_connection connection, const char *name, size_t arguments,
                                   duckdb_table_function_bind_t bind) {
	duckdb_table_function fn = duckdb_create_table_function();
	duckdb_table_function_set_name(fn, name);
	capi::LogicalType varchar(DUCKDB_TYPE_VARCHAR);
	for (size_t i = 0; i < arguments; i++) {
		duckdb_table_function_add_parameter(fn, varchar.get());
	}
	duckdb_table_function_set_bind(fn, bind);
	duckdb_table_function_set_init(fn, NeverInit);
	duckdb_table_function_set_function(fn, NeverProduce);
	auto rc = duckdb_register_table_function(connection, fn);
	duckdb_destroy_table_function(&fn);
	if (rc == DuckDBError) {
		throw MarloError(std::string("marlo: could not register ") + name);
	}
}

} // namespace

void RegisterOnnxFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::ScalarSpec has_runtime;
	has_runtime.name = "marlo_has_onnxruntime";
	has_runtime.result = DUCKDB_TYPE_BOOLEAN;
	has_runtime.body = HasOnnxRuntime;
	capi::RegisterScalars(connection, {has_runtime}, engine);
	RegisterRefusingTableFunction(connection, kGnnInfer, 5, RefuseBind<kGnnInfer>);
	RegisterRefusingTableFunction(connection, kQuantileRegress, 3, RefuseBind<kQuantileRegress>);
}

} // namespace glue
} // namespace marlo
