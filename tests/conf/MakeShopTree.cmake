# Lays out a copy of the project around conf and runs it there, as a developer
# who adds a table does:
#   TREE/Tool/Bin/ConfigSplit.py  the export script (empty: the tables are in place)
#   TREE/bin/python3              stands in for the interpreter, so the build needs no Python
#   TREE/Game/Tools/conf          where conf starts
#   TREE/Game/Bin/Scp             the shipped tables, Shop.csv and a Rule.csv with constants
#   TREE/Game/Server/Scheme       the shipped table code, then what conf adds
file(REMOVE_RECURSE ${TREE})
file(MAKE_DIRECTORY ${TREE}/Tool/Bin ${TREE}/bin ${TREE}/Game/Tools/conf ${TREE}/Game/Bin/Scp
     ${TREE}/Game/Server/Scheme)
file(WRITE ${TREE}/Tool/Bin/ConfigSplit.py "")
file(COPY ${FIXTURE_DIR}/python3 DESTINATION ${TREE}/bin
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(GLOB tables ${SOURCE_DIR}/Bin/Scp/*.csv)
file(COPY ${tables} DESTINATION ${TREE}/Game/Bin/Scp)
# COPY_FILE, not COPY: COPY skips a file whose destination has the same time,
# and a fresh checkout may give the shipped Rule.csv and the fixture's one time.
foreach(fixture Shop.csv Rule.csv)
  file(COPY_FILE ${FIXTURE_DIR}/${fixture} ${TREE}/Game/Bin/Scp/${fixture})
endforeach()
file(GLOB scheme ${SOURCE_DIR}/Server/Scheme/*)
file(COPY ${scheme} DESTINATION ${TREE}/Game/Server/Scheme)

set(ENV{PATH} "${TREE}/bin:$ENV{PATH}")
execute_process(COMMAND ${CONF} WORKING_DIRECTORY ${TREE}/Game/Tools/conf
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT out MATCHES "生成代码完成")
  message(FATAL_ERROR "conf did not finish:\n${out}${err}")
endif()
# The copies keep the sources' times; the build must see them as newer than conf.
file(GLOB written ${TREE}/Game/Server/Scheme/*)
file(TOUCH ${written})
