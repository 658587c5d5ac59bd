#pragma once

/* A doubly linked list threaded through a hook inside each element: linking and unlinking never
 * allocate. A zero-filled list is empty and a zero-filled hook is unlinked. */

template <typename T>
struct TavoListHook {
    T* prev;
    T* next;
    bool linked;
};

template <typename T, TavoListHook<T> T::*hook>
struct TavoIntrusiveList {
    T* first;
    T* last;

    bool empty() const {
        return first == nullptr;
    }
    static bool is_linked(const T* element) {
        return (element->*hook).linked;
    }
    static T* prev(const T* element) {
        return (element->*hook).prev;
    }

    // At the front when position is NULL.
    void insert_after(T* position, T* element) {
        TavoListHook<T>& node = element->*hook;
        T* next = position ? (position->*hook).next : first;
        node = {position, next, true};
        (position ? (position->*hook).next : first) = element;
        (next ? (next->*hook).prev : last) = element;
    }
    void push_back(T* element) {
        insert_after(last, element);
    }
    void unlink(T* element) {
        TavoListHook<T>& node = element->*hook;
        (node.prev ? (node.prev->*hook).next : first) = node.next;
        (node.next ? (node.next->*hook).prev : last) = node.prev;
        node = {};
    }
    T* pop_front() {
        T* element = first;
        if(element) unlink(element);
        return element;
    }
};
