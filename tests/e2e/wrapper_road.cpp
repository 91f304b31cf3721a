#include "wrapper_road.h"

#include "WrapperInterfaces.h"

WrapperRoad OpenBaseThroughEngine(oxa::IObject* engine, const std::u16string& service,
                                  const std::u16string& base) {
    WrapperRoad road;
    oxa::RefPtr<vex_engine::vex_engine550::IVEXEngine> v550;
    if (oxa::Query(engine, v550) != 0)
        return road;
    v550->SetLogLevel(2);
    road.init = v550->Init(service.c_str());
    vex_engine::DataBaseLoadPaths paths{base.c_str(), nullptr};
    oxa::RefPtr<vex_engine::vex_engine550::IVEXDataBase> database;
    road.load = v550->LoadDataBaseEx(nullptr, &paths, database.Out());
    if (database)
        database->GetDBInfo(&road.timestamp);
    return road;
}

CompileRoad CompileThroughCompiler(oxa::IObject* compiler, uint32_t log_level, const std::u16string& service,
                                   const std::u16string& update, const std::u16string& working,
                                   const std::u16string& base, const std::u16string& libraries) {
    CompileRoad road;
    oxa::RefPtr<vex_engine::IVEXEngineCompiler> engine_compiler;
    if (oxa::Query(compiler, engine_compiler) != 0)
        return road;
    engine_compiler->SetLogLevel(log_level);
    road.init = engine_compiler->Init(service.c_str());
    const vex_engine::CompilePaths paths{update.c_str(), nullptr, working.c_str(), base.c_str(), libraries.c_str()};
    const vex_engine::CompileFlags flags{1, 0};
    road.compile = engine_compiler->CompileDataBase(nullptr, &paths, &flags);
    return road;
}
