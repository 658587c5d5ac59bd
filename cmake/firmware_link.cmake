# Links firmware objects into one relocatable object and separates it from host code
# (run as `cmake -P` by zelkora_firmware_object).
#   OUT      the object to write
#   OBJECTS  file listing the input objects, one a line
#   SYMBOLS  firmware_symbols.txt
#   LD, NM, OBJCOPY
cmake_minimum_required(VERSION 3.25)

file(STRINGS ${OBJECTS} inputs)
list(FILTER inputs EXCLUDE REGEX "^$")
set(joined ${OUT}.joined.o)

# Each inline function or template instance ends up once, as a plain weak definition.
execute_process(COMMAND ${LD} -r --force-group-allocation -o ${joined} ${inputs}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ld -r failed for ${OUT}")
endif()

# Weak definitions stay inside: host code that instantiates the same template (a std::vector
# with the host's allocator, say) must never be bound to the firmware's copy, nor the other way.
execute_process(COMMAND ${NM} --defined-only ${joined} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed for ${joined}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${defined}")
set(weak "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[WVu] (.+)$")
    string(APPEND weak "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OUT}.weak "${weak}")

file(STRINGS ${SYMBOLS} rules REGEX "^(rename|host) ")
set(map "")
foreach(rule IN LISTS rules)
  string(REGEX REPLACE "^([a-z]+) +([^ ]+).*$" "\\1;\\2" parts "${rule}")
  list(GET parts 0 kind)
  list(GET parts 1 name)
  if(kind STREQUAL "rename")
    string(APPEND map "${name} __firmware_${name}\n")
  else()
    string(APPEND map "__host_${name} ${name}\n")
  endif()
endforeach()
file(WRITE ${OUT}.map "${map}")

execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUT}.map --localize-symbols=${OUT}.weak
  ${joined} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy failed for ${OUT}")
endif()
file(REMOVE ${joined})
